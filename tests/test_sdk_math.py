"""The math value classes (uint2..uint4, float2..float4, quaternion) and the axis / quaternion functions:
defaults, conversions, reprs, indexing, the sequence protocol, and bit-exact results. No SDK run needed."""
import math
import struct
import weakref

import pytest

import qor_py_sdk as sdk

# class, component count, component kind, default components
CLASSES = [
    (sdk.uint2, 2, int, (0, 0)),
    (sdk.uint3, 3, int, (0, 0, 0)),
    (sdk.uint4, 4, int, (0, 0, 0, 0)),
    (sdk.float2, 2, float, (0.0, 0.0)),
    (sdk.float3, 3, float, (0.0, 0.0, 0.0)),
    (sdk.float4, 4, float, (0.0, 0.0, 0.0, 0.0)),
    (sdk.quaternion, 4, float, (0.0, 0.0, 0.0, 1.0)),
]
NAMES = "xyzw"


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def bits(value):
    return struct.unpack("I", struct.pack("f", value))[0]


def comps(v):
    return tuple(getattr(v, n) for n in NAMES[: len(v)])


@pytest.mark.parametrize("cls,n,kind,default", CLASSES, ids=lambda c: getattr(c, "__name__", None))
def test_defaults_components_and_sequence_protocol(cls, n, kind, default):
    v = cls()
    assert comps(v) == default and len(v) == n and bool(v)
    assert all(type(c) is kind for c in comps(v))
    made = cls(*range(1, n + 1))
    assert comps(made) == tuple(kind(i) for i in range(1, n + 1))
    assert list(made) == [kind(i) for i in range(1, n + 1)]  # iteration stops at the IndexError
    twin = cls(**{NAMES[i]: i + 1 for i in reversed(range(n))})
    assert comps(twin) == comps(made) and twin != made  # instances compare by identity
    made[n - 1] = 9
    assert made[n - 1] == kind(9) and getattr(made, NAMES[n - 1]) == kind(9)
    with pytest.raises(IndexError) as error:
        made[n]
    assert str(error.value) == ""
    with pytest.raises(IndexError):
        made[n] = 1
    assert comps(made)[: n - 1] == tuple(kind(i) for i in range(1, n))
    assert not hasattr(v, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(v)


def test_keywords_in_any_order_and_unpacking():
    assert comps(sdk.float3(z=3, y=2, x=1)) == (1.0, 2.0, 3.0)
    x, y, z, w = sdk.quaternion()
    assert (x, y, z, w) == (0.0, 0.0, 0.0, 1.0)
    assert tuple(sdk.uint4(1, 2, 3, 4)) == (1, 2, 3, 4)


@pytest.mark.parametrize(
    "value,text",
    [
        (sdk.uint2(), "uint2(0, 0)"),
        (sdk.uint3(), "uint3(0, 0, 0)"),
        (sdk.uint2(4294967295, 0), "uint2(4294967295, 0)"),
        (sdk.float3(1, -2.5, 0), "float3(1.000000, -2.500000, 0.000000)"),
        (sdk.float2(-0.0, 1e-7), "float2(-0.000000, 0.000000)"),
        (sdk.float4(0.1, 0, 0, 0), "float4(0.100000, 0.000000, 0.000000, 0.000000)"),
        (sdk.float2(1e20, 0), "float2(100000002004087734272.000000, 0.000000)"),
        (sdk.quaternion(), "quaternion(0.000000, 0.000000, 0.000000, 1.000000)"),
        (sdk.uint4(1, 2, 3, 4), "uint4(1, 2, 3, 4)"),
    ],
)
def test_repr(value, text):
    assert repr(value) == text


@pytest.mark.parametrize(
    "value,stored",
    [(0.1, 0.10000000149011612), (0.6, 0.6000000238418579), (7, 7.0), (1e300, math.inf), (-1e300, -math.inf)],
)
def test_float_components_are_single_precision(value, stored):
    v = sdk.float3(value, 0, 0)
    assert v.x == stored
    v.y = value
    assert v.y == stored


@pytest.mark.parametrize(
    "make",
    [
        lambda: sdk.float2(1),
        lambda: sdk.quaternion(1, 2, 3),
        lambda: sdk.uint2(4294967296, 0),
        lambda: sdk.uint2(-1, 0),
        lambda: sdk.uint2(1.5, 0),
        lambda: sdk.uint3("1", 0, 0),
        lambda: sdk.float3(None, 0, 0),
        lambda: sdk.float3("1", 0, 0),
        lambda: sdk.float2(1, 2, 3),
        lambda: sdk.float3(x=1, y=2, w=3),
        lambda: sdk.float3()[-1],
        lambda: sdk.float3()[1.0],
        lambda: sdk.float3()[0:2],
        lambda: sdk.float3().__setitem__(3, "a"),  # the value is converted before the index is checked
        lambda: sdk.float3().__setitem__(0, None),
        lambda: sdk.uint2().__setitem__(0, -1),
        lambda: setattr(sdk.uint2(), "x", 2**32),
        lambda: setattr(sdk.uint2(), "x", 1.0),
        lambda: setattr(sdk.float2(), "y", None),
        lambda: sdk.float3_z_up_to_y_up_a((1, 2, 3)),
        lambda: sdk.float3_z_up_to_y_up_a(sdk.float4()),
        lambda: sdk.quaternion_conjugate(sdk.float4()),
        lambda: sdk.quaternion_mul(sdk.quaternion(), None),
        lambda: sdk.quaternion_mul(sdk.quaternion()),
    ],
)
def test_bad_arguments_raise_type_error(make):
    with pytest.raises(TypeError):
        make()


def test_axis_conversions_and_reorderings():
    assert comps(sdk.float3_z_up_to_y_up_a(sdk.float3(1, 2, 3))) == (2.0, 3.0, 1.0)
    assert comps(sdk.float3_y_up_a_to_z_up(sdk.float3(2, 3, 1))) == (1.0, 2.0, 3.0)
    q = sdk.quaternion(1, 2, 3, 4)
    assert comps(sdk.quaternion_z_up_to_y_up_a(q)) == (2.0, 3.0, 1.0, 4.0)
    assert comps(sdk.quaternion_y_up_a_to_z_up(q)) == (3.0, 1.0, 2.0, 4.0)
    assert comps(sdk.quaternion_wxyz_to_xyzw(q)) == (2.0, 3.0, 4.0, 1.0)
    assert comps(sdk.quaternion_xyzw_to_wxyz(q)) == (4.0, 1.0, 2.0, 3.0)
    assert comps(q) == (1.0, 2.0, 3.0, 4.0)  # arguments are left alone
    nan = struct.unpack("f", struct.pack("I", 0x7FC00123))[0]
    odd = sdk.quaternion(-0.0, nan, 5, -1)
    for there, back in [
        (sdk.quaternion_z_up_to_y_up_a, sdk.quaternion_y_up_a_to_z_up),
        (sdk.quaternion_wxyz_to_xyzw, sdk.quaternion_xyzw_to_wxyz),
    ]:
        assert [bits(c) for c in back(there(odd))] == [bits(c) for c in odd]
    v = sdk.float3(-0.0, nan, 1)
    assert [bits(c) for c in sdk.float3_y_up_a_to_z_up(sdk.float3_z_up_to_y_up_a(v))] == [bits(c) for c in v]


def test_conjugate_flips_sign_bits_only():
    assert repr(sdk.quaternion_conjugate(sdk.quaternion())) == "quaternion(-0.000000, -0.000000, -0.000000, 1.000000)"
    nan = struct.unpack("f", struct.pack("I", 0x7FC00123))[0]
    c = sdk.quaternion_conjugate(sdk.quaternion(nan, 1, -2, 3))
    assert bits(c.x) == 0xFFC00123 and comps(c)[1:] == (-1.0, 2.0, 3.0)


def test_hamilton_product():
    i, j = sdk.quaternion(1, 0, 0, 0), sdk.quaternion(0, 1, 0, 0)
    assert comps(sdk.quaternion_mul(i, j)) == (0.0, 0.0, 1.0, 0.0)
    assert comps(sdk.quaternion_mul(j, i)) == (0.0, 0.0, -1.0, 0.0)
    q = sdk.quaternion(0.1, -0.7, 0.3, 0.6)
    assert comps(sdk.quaternion_mul(q, sdk.quaternion())) == comps(q)
    assert comps(sdk.quaternion_mul(sdk.quaternion(), q)) == comps(q)
    # the fixed summation order, each step rounded to single precision
    a, b = sdk.quaternion(0.1, 0.2, 0.3, 0.4), sdk.quaternion(-1.7, 2.3, 0.9, 1e-3)
    ax, ay, az, aw = comps(a)
    bx, by, bz, bw = comps(b)
    x = f32(f32(f32(f32(aw * bx) + f32(ax * bw)) + f32(ay * bz)) - f32(az * by))
    w = f32(f32(f32(f32(aw * bw) - f32(ax * bx)) - f32(ay * by)) - f32(az * bz))
    r = sdk.quaternion_mul(a, b)
    assert (r.x, r.w) == (x, w)
