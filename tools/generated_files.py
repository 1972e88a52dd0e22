# Shared by the build-time generators in tools/ (gen_blue_noise.py, gen_smaa_textures.py): takes the output
# folder from the command line and writes each generated file through a temporary name, so an interrupted
# run never leaves a partial file under the final name.
import os
import sys


def write_generated_files(script, make_files):
    """Writes make_files() ({file name: bytes}) into the folder named by the only argument; the exit code."""
    if len(sys.argv) != 2:
        print("usage: %s <output folder>" % script, file=sys.stderr)
        return 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in make_files().items():
        temporary = os.path.join(out, name + ".tmp")
        with open(temporary, "wb") as f:
            f.write(data)
        os.replace(temporary, os.path.join(out, name))
    return 0
