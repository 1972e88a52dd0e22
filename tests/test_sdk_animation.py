"""Animations: EAnimationType, the three classes without constructors, tracks as deep copies that own their
frames, the frame accessors with their index rules, the whole-array property, and tracks after their run."""
import pytest

import qor_py_sdk as sdk
from conftest import check_plain_enumeration
from test_sdk_conventions import ASSERT

DEFAULT_FRAME = (0.0, (0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0))
LEAK = [ASSERT + "Qor Python SDK: Memory leak detected.", ASSERT + "Memory Globals: Leak detected at shutdown."]


def frame_values(frame):
    return frame.timeStamp, tuple(frame.transform_position), tuple(frame.transform_rotation)


def frames_of(track):
    return [frame_values(track.get_frame(i)) for i in range(track.frame_size())]


def make_frame(track, time, x):
    """A frame with the given time stamp and position x (frames come only from tracks)."""
    track.frame_resize(max(track.frame_size(), 1))
    frame = track.get_frame(0)
    frame.timeStamp = time
    frame.transform_position = sdk.float3(x, 0, 0)
    return frame


@pytest.fixture
def track(sdk):
    """A track fresh from a scene's animation array (the scene is gone; the copy owns its frames)."""
    scene = sdk.SceneAsset()
    scene.animation_resize(1)
    return scene.get_animation(0)


def test_enumeration_and_classes():
    check_plain_enumeration(sdk, sdk.EAnimationType, "Kind of property animated by an AnimationAsset.",
                            [("Transform", 0, "Animates the world-space transform (position and rotation) of the target.")])
    for cls in (sdk.TransformFrameData, sdk.FrameAsset, sdk.AnimationAsset):
        with pytest.raises(TypeError):
            cls()
    assert sdk.AnimationAsset.__doc__ == "An animation track bound to a target asset by UUID."
    assert sdk.TransformFrameData.position.__doc__ == "World-space position at this frame."
    assert sdk.FrameAsset.transform_rotation.__doc__ == (
        "Rotation component of a transform keyframe. Valid only when the parent animation's type is Transform.")


def test_fresh_track(track):
    assert track.frame_size() == 0 and track.frameArray == []
    assert (track.uuid, track.targetUUID) == (2**64 - 1, 2**64 - 1)
    with pytest.raises(ValueError, match=r"^1 is not a valid EAnimationType\.$"):
        track.type
    with pytest.raises(IndexError, match=r"^Index out of range$"):
        track.get_frame(0)
    assert repr(track).startswith("<qor_py_sdk.AnimationAsset object at ")


def test_type_values(track):
    for bad in (1, None, "Transform", sdk.ELightType.Directional):
        with pytest.raises(TypeError):
            track.type = bad
    with pytest.raises(ValueError):
        track.type  # still the scene array's value 1
    track.type = 0
    assert track.type is sdk.EAnimationType.Transform
    track.uuid, track.targetUUID = 5, 0
    assert (track.uuid, track.targetUUID) == (5, 0)


def test_frame_defaults_and_resize_rules(track):
    track.frame_resize(3)
    assert frames_of(track) == [DEFAULT_FRAME] * 3
    track.frame_resize(4)
    for i in range(4):
        track.set_frame(i, make_frame(track, float(i + 1), i))
    track.frame_resize(2)
    assert track.frame_size() == 2
    track.frame_resize(4)  # frames that come back are defaults again
    assert frames_of(track)[:2] == [(1.0, (0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0)),
                                     (2.0, (1.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0))]
    assert frames_of(track)[2:] == [DEFAULT_FRAME] * 2


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda t: t.get_frame(-1), TypeError),
        (lambda t: t.get_frame(1.0), TypeError),
        (lambda t: t.get_frame("0"), TypeError),
        (lambda t: t.get_frame(2**32), TypeError),
        (lambda t: t.get_frame(2), IndexError),
        (lambda t: t.set_frame(2, t.get_frame(0)), IndexError),
        (lambda t: t.set_frame(0, None), TypeError),
        (lambda t: t.set_frame(-1, t.get_frame(0)), TypeError),
        (lambda t: t.set_frame(0, sdk.LightFieldAsset()), TypeError),
        (lambda t: t.frame_resize(-1), TypeError),
        (lambda t: t.frame_resize(2**32), TypeError),
        (lambda t: t.frame_resize(1.0), TypeError),
        (lambda t: setattr(t, "frameArray", None), TypeError),
        (lambda t: setattr(t, "frameArray", [t.get_frame(0), 1]), TypeError),
    ],
)
def test_refused_frame_calls_change_nothing(track, call, error):
    track.frame_resize(2)
    track.set_frame(0, make_frame(track, 0.5, 3))
    before = frames_of(track)
    with pytest.raises(error) as raised:
        call(track)
    if error is IndexError:
        assert str(raised.value) == "Index out of range"
    assert frames_of(track) == before


def test_frames_are_copies(track):
    track.frame_resize(1)
    frame = track.get_frame(0)
    frame.timeStamp = 0.1
    assert track.get_frame(0).timeStamp == 0.0
    track.set_frame(index=0, value=frame)
    assert track.get_frame(0).timeStamp == 0.10000000149011612
    position = frame.transform_position
    position.x = 5  # a copy: the frame keeps its position
    assert frame.transform_position.x == 0.0
    frame.transform_position = sdk.float3(5, 6, 7)
    frame.transform_rotation = sdk.quaternion(0, 1, 0, 0)
    assert frame_values(frame) == (0.10000000149011612, (5.0, 6.0, 7.0), (0.0, 1.0, 0.0, 0.0))
    assert frame_values(track.get_frame(0))[1] == (0.0, 0.0, 0.0)


def test_frame_array_property(track):
    frames = [make_frame(track, t, t * 2) for t in (0.0, 1.0, 2.0)]
    track.frameArray = frames
    assert [f.timeStamp for f in track.frameArray] == [0.0, 1.0, 2.0] and track.frame_size() == 3
    listed = track.frameArray
    listed[0].timeStamp = 9
    assert track.get_frame(0).timeStamp == 0.0
    track.frameArray = ()
    assert track.frame_size() == 0


def test_tracks_are_deep_copies(sdk):
    scene = sdk.SceneAsset()
    scene.animation_resize(1)
    track = scene.get_animation(0)
    track.frameArray = [make_frame(track, t, t) for t in (0.0, 0.5, 1.0)]
    scene.set_animation(0, track)
    first, second = scene.get_animation(0), scene.get_animation(index=0)
    assert first.frame_size() == second.frame_size() == 3
    first.set_frame(1, make_frame(first, 7.0, 7))
    first.frame_resize(5)
    assert frames_of(second) == frames_of(scene.get_animation(0)) == frames_of(track)
    assert second.frame_size() == 3

    scene.animation_resize(0)  # the copies keep their frames
    assert frames_of(second)[2] == (1.0, (1.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0))
    scene.animation_resize(1)
    assert scene.get_animation(0).frame_size() == 0  # a new track, not the old one
    scene.set_animation(0, first)
    assert scene.get_animation(0).frame_size() == 5
    first.frame_resize(1)
    assert scene.get_animation(0).frame_size() == 5
    del scene
    assert frames_of(first) == [DEFAULT_FRAME]  # a copy outlives its scene


def test_emptied_track_keeps_its_storage_until_destroyed(engine_log):
    sdk.startup()
    scene = sdk.SceneAsset()
    scene.animation_resize(1)
    track = scene.get_animation(0)
    del scene
    track.frame_resize(3)
    track.frame_resize(0)
    sdk.shutdown()
    assert engine_log() == LEAK
    sdk.startup()
    try:
        with pytest.raises(RuntimeError, match="ended"):
            track.get_frame(0)
        with pytest.raises(RuntimeError, match="ended"):
            track.frame_resize(1)
        with pytest.raises(RuntimeError, match="ended"):
            track.frameArray
        scene = sdk.SceneAsset()
        scene.animation_resize(1)
        with pytest.raises(RuntimeError, match="ended"):
            scene.set_animation(0, track)
        assert track.frame_size() == 0
        del track, scene  # the ended run's storage is abandoned, never freed into this run
    finally:
        sdk.shutdown()
    assert engine_log() == []
