"""Writes the renderer benchmark scene (the shared description in bench/scene.py, z-up) as a scene file of ours
(y-up): the ground plane, the 20 coloured boxes and spheres, the bumpy-sphere OBJ, the directional light and
the camera at the requested resolution with a camera profile of the scene's field of view. Test tooling for qor_render_png and the renderer benchmark.
With --same-meshes the spheres are mesh instances of the shared sphere_32x16.obj, scaled by their radius, instead of
our sphere primitive, so that both renderers of a side-by-side run draw the same triangles.

Usage: write_bench_scene.py [--same-meshes] BENCH_DIR OUTPUT_DIR [WIDTH HEIGHT]  ->  OUTPUT_DIR/scene.json
"""
import json
import os
import sys

import numpy as np


def to_y_up(v):
    """(x, y, z) z-up to (x, z, -y) y-up."""
    return [float(v[0]), float(v[2]), float(-v[1])]


def quaternion_from_matrix(m):
    """Quaternion (x, y, z, w) of a rotation matrix whose columns are the rotated frame's axes."""
    t = m[0, 0] + m[1, 1] + m[2, 2]
    if t > 0:
        s = np.sqrt(t + 1.0) * 2
        w, x, y, z = 0.25 * s, (m[2, 1] - m[1, 2]) / s, (m[0, 2] - m[2, 0]) / s, (m[1, 0] - m[0, 1]) / s
    elif m[0, 0] > m[1, 1] and m[0, 0] > m[2, 2]:
        s = np.sqrt(1.0 + m[0, 0] - m[1, 1] - m[2, 2]) * 2
        w, x, y, z = (m[2, 1] - m[1, 2]) / s, 0.25 * s, (m[0, 1] + m[1, 0]) / s, (m[0, 2] + m[2, 0]) / s
    elif m[1, 1] > m[2, 2]:
        s = np.sqrt(1.0 + m[1, 1] - m[0, 0] - m[2, 2]) * 2
        w, x, y, z = (m[0, 2] - m[2, 0]) / s, (m[0, 1] + m[1, 0]) / s, 0.25 * s, (m[1, 2] + m[2, 1]) / s
    else:
        s = np.sqrt(1.0 + m[2, 2] - m[0, 0] - m[1, 1]) * 2
        w, x, y, z = (m[1, 0] - m[0, 1]) / s, (m[0, 2] + m[2, 0]) / s, (m[1, 2] + m[2, 1]) / s, 0.25 * s
    return [float(x), float(y), float(z), float(w)]


def instance(uuid, name, position, scale, kind, color, rotation=(0.0, 0.0, 0.0, 1.0), uri=None):
    out = {"uuid": uuid, "name": name, "position": position, "rotation": list(rotation), "scale": scale,
           "material_override": {"albedo_color": [float(c) for c in color], "perceptual_roughness": 0.6}}
    if uri is None:
        out.update({"instance_type": "primitive", "primitive_type": kind})
    else:
        out.update({"instance_type": "mesh", "uri": uri, "smooth": False})
    return out


def main():
    args = sys.argv[1:]
    same_meshes = "--same-meshes" in args
    args = [a for a in args if a != "--same-meshes"]
    if len(args) not in (2, 4):
        sys.exit(__doc__)
    bench_dir, out_dir = args[0], os.path.abspath(args[1])
    width, height = (int(args[2]), int(args[3])) if len(args) == 4 else (640, 480)
    os.makedirs(out_dir, exist_ok=True)
    os.environ.setdefault("BENCH_ASSET_DIR", out_dir)
    sys.path.insert(0, bench_dir)
    import scene as bench  # noqa: E402  (the shared description)

    obj, _ = bench.ensure_assets()
    instances = [instance(1, "ground", [0.0, 0.0, 0.0], [20.0, 1.0, 20.0], "plane", (0.5, 0.5, 0.5))]
    # The shared meshes are z-up: turned -90 degrees about x into y-up.
    half = np.sqrt(0.5)
    z_up_to_y_up = (-half, 0.0, 0.0, half)
    for i, p in enumerate(bench.primitives()):
        # Our box is 1 m on a side and our sphere 1 m in radius, as is the shared unit sphere.
        s = 2 * p["size"] if p["kind"] == "box" else p["size"]
        name, position = f"{p['kind']}{i}", to_y_up(p["pos"])
        if same_meshes and p["kind"] == "sphere":
            instances.append(instance(10 + i, name, position, [s, s, s], None, p["color"], rotation=z_up_to_y_up,
                                      uri=bench.sphere_obj_path()))
        else:
            instances.append(instance(10 + i, name, position, [s, s, s], p["kind"], p["color"]))
    instances.append(instance(100, "bumpy_sphere", to_y_up(bench.MESH_CENTER), [1.0, 1.0, 1.0], None,
                              (0.8, 0.8, 0.8), rotation=z_up_to_y_up, uri=obj))

    eye, target, up = (np.array(to_y_up(v)) for v in (bench.CAM_POS, bench.CAM_TARGET, bench.CAM_UP))
    back = eye - target
    back /= np.linalg.norm(back)
    right = np.cross(up, back)
    right /= np.linalg.norm(right)
    cam_up = np.cross(back, right)
    rotation = quaternion_from_matrix(np.stack([right, cam_up, back], 1))
    # The vertical field of view comes from the camera profile.
    profile = os.path.join(out_dir, "camera_profile.json")
    with open(profile, "w") as f:
        json.dump({"version": 1, "lens": {"fov_y": bench.FOVY_DEG}}, f)
    camera = {"uuid": 200, "position": [float(v) for v in eye], "rotation": rotation, "resolution": [width, height],
              "near_plane": bench.NEAR, "far_plane": bench.FAR, "spp": 1, "denoise": False, "anti_aliasing": "none",
              "camera_profile": profile}
    light = {"uuid": 300, "type": "directional", "direction": to_y_up(bench.LIGHT_DIR), "color": [1.0, 1.0, 1.0],
             "intensity": 3.0, "shadow": True}
    scene = {"version": 1, "instance_array": instances, "camera_array": [camera], "light_array": [light]}
    path = os.path.join(out_dir, "scene.json")
    with open(path, "w") as f:
        json.dump(scene, f, indent=1)
    print(path)


if __name__ == "__main__":
    main()
