"""Test tool: writes gaussian splats to a PLY file with plyfile, an independent PLY writer.

Usage: write_splat_ply.py VALUES OUT FORMAT REST_COUNT POSITION_TYPE
  VALUES         raw little-endian float32 file, one row per splat: x y z rot_0..3 scale_0..2 f_dc_0..2
                 opacity, then REST_COUNT f_rest_ values
  FORMAT         ascii | binary_little_endian | binary_big_endian
  POSITION_TYPE  numpy type of x, y, z (f4 or f8); every other property is f4
Properties are written in the order of the training output: x y z nx ny nz f_dc f_rest opacity scale rot.
"""
import sys

import numpy as np
from plyfile import PlyData, PlyElement


def main():
    values_path, out_path, fmt, rest_count, position_type = sys.argv[1:6]
    rest_count = int(rest_count)
    fixed = ["x", "y", "z", "rot_0", "rot_1", "rot_2", "rot_3", "scale_0", "scale_1", "scale_2",
             "f_dc_0", "f_dc_1", "f_dc_2", "opacity"]
    columns = len(fixed) + rest_count
    raw = np.fromfile(values_path, dtype="<f4").reshape(-1, columns)
    value = {name: raw[:, i] for i, name in enumerate(fixed)}
    for i in range(rest_count):
        value["f_rest_%d" % i] = raw[:, len(fixed) + i]
    value["nx"] = value["ny"] = value["nz"] = np.zeros(len(raw), dtype="f4")

    order = ["x", "y", "z", "nx", "ny", "nz", "f_dc_0", "f_dc_1", "f_dc_2"]
    order += ["f_rest_%d" % i for i in range(rest_count)]
    order += ["opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"]
    dtype = [(name, position_type if name in ("x", "y", "z") else "f4") for name in order]
    rows = np.empty(len(raw), dtype=dtype)
    for name in order:
        rows[name] = value[name]

    byte_order = {"ascii": "=", "binary_little_endian": "<", "binary_big_endian": ">"}[fmt]
    element = PlyElement.describe(rows, "vertex")
    PlyData([element], text=(fmt == "ascii"), byte_order=byte_order).write(out_path)


if __name__ == "__main__":
    main()
