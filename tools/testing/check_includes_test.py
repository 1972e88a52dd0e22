#!/usr/bin/env python3
# Tests of tools/check_includes.py: the repository passes; a copy of it with one upward include planted fails
# and names the file and line; and a table of small trees made here covers each rule (testing/ folders take
# their parent's row, the renderer's libraries are ordered, folders without a row and "../" includes fail).
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(REPO, "tools", "check_includes.py")


def run_check(root):
    result = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def write(root, relative, text):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class CheckIncludesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qor_check_includes_")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_the_repository_passes(self):
        code, output = run_check(REPO)
        self.assertEqual(code, 0, output)
        self.assertIn("every include points down", output)

    def test_an_upward_include_planted_in_a_copy_of_the_repository_fails(self):
        copy = os.path.join(self.dir, "repo")
        folders = ("core", "gfx", "assets", "importers", "rendering", "bindings", "standins", "tools", "shaders")
        for folder in folders:
            shutil.copytree(os.path.join(REPO, folder), os.path.join(copy, folder),
                            ignore=shutil.ignore_patterns("__pycache__"))
        self.assertEqual(run_check(copy)[0], 0, "the copy passes before the plant")
        planted = os.path.join(copy, "assets", "asset_db.cpp")
        with open(planted, encoding="utf-8") as f:
            lines = f.read().splitlines(keepends=True)
        lines.insert(1, '#include "importers/mesh_asset.h"\n')
        with open(planted, "w", encoding="utf-8") as f:
            f.writelines(lines)
        code, output = run_check(copy)
        self.assertEqual(code, 1, output)
        self.assertIn('assets/asset_db.cpp:2: "assets" may not include "importers/mesh_asset.h"', output)
        self.assertIn("1 include(s) point up", output)

    def test_rules_on_small_trees(self):
        # (case, file, its text, expected exit code, expected text in the output)
        cases = [
            ("down is allowed", "importers/a.cpp", '#include "assets/asset_db.h"\n#include "core/log.h"\n', 0, ""),
            ("own folder", "gfx/vulkan/a.cpp", '#include "gfx/vulkan/vk_device.h"\n', 0, ""),
            ("third party", "assets/a.cpp", '#include <tiny_obj_loader.h>\n#include "stb_image.h"\n', 0, ""),
            ("up is refused", "gfx/a.cpp", '#include "assets/asset_db.h"\n', 1, '"gfx" may not include'),
            ("testing takes the parent's row", "assets/testing/a.h", '#include "importers/mesh_asset.h"\n', 1,
             '"assets/testing" may not include "importers/mesh_asset.h"'),
            ("testing reaches down", "importers/testing/a.h", '#include "assets/testing/fake_kinds.h"\n', 0, ""),
            ("resources below scene", "rendering/resources/a.cpp", '#include "rendering/scene/s.h"\n', 1,
             '"rendering/resources" may not include'),
            ("scene over resources", "rendering/scene/a.cpp", '#include "rendering/resources/r.h"\n', 0, ""),
            ("passes below server", "rendering/passes/p.cpp", '#include "rendering/server/s.h"\n', 1, "may not"),
            ("sdk over common", "bindings/sdk/a.cpp", '#include "bindings/common/binding_conventions.h"\n', 0, ""),
            ("common below sdk", "bindings/common/a.cpp", '#include "bindings/sdk/sdk_bindings.h"\n', 1, "may not"),
            ("folder without a row", "rendering/a.cpp", '#include "core/log.h"\n', 1, "has no row"),
            ("relative include", "core/a.cpp", '#include "../gfx/graphics_api.h"\n', 1, "relative include"),
            ("commented out", "core/a.cpp", '/*\n#include "gfx/graphics_api.h"\n*/\n', 0, ""),
            ("line numbers after a comment", "core/a.cpp", '/* one\ntwo */\n#include "gfx/g.h"\n', 1, "core/a.cpp:3:"),
        ]
        for name, relative, text, expected_code, expected_text in cases:
            with self.subTest(name):
                root = tempfile.mkdtemp(dir=self.dir)
                write(root, relative, text)
                code, output = run_check(root)
                self.assertEqual(code, expected_code, output)
                self.assertIn(expected_text, output)


if __name__ == "__main__":
    unittest.main()
