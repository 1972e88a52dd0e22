#!/usr/bin/env python3
# Checks that every project include points down the engine's layers: core <- gfx <- assets <- importers <-
# rendering (resources <- scene <- passes <- server) <- bindings. One table says, per folder, which include
# prefixes its C and C++ files may use; a folder takes the row of its nearest listed ancestor, and a testing/
# or testdata/ folder the row of its parent. Includes that do not start with a project folder (system and
# third-party headers) are not looked at; a relative "../" include is refused, since it escapes the table.
# Exit code 0 when every include is allowed, 1 with one line per offending include, 2 on bad usage.
import argparse
import os
import re
import sys

CORE = ("core/",)
GFX = CORE + ("gfx/",)
# The product's shader manifest and the id names generated from it sit just above the graphics layer (they
# name the shader library's id count); every layer that asks the library for a shader may read them.
SHADERS = GFX + ("shaders/",)
ASSETS = SHADERS + ("assets/",)
IMPORTERS = ASSETS + ("importers/",)
RESOURCES = IMPORTERS + ("rendering/resources/",)
SCENE = RESOURCES + ("rendering/scene/",)
PASSES = SCENE + ("rendering/passes/",)
SERVER = PASSES + ("rendering/server/",)
ENGINE = SERVER
COMMON = ENGINE + ("bindings/common/",)

# Folder -> include prefixes its files may use.
LAYERS = {
    "core": CORE,
    "gfx": GFX,
    "assets": ASSETS,
    "importers": IMPORTERS,
    "rendering/resources": RESOURCES,
    "rendering/scene": SCENE,
    "rendering/passes": PASSES,
    "rendering/server": SERVER,
    "bindings/common": COMMON,
    "bindings/sdk": COMMON + ("bindings/sdk/",),
    "bindings/video_encoder": COMMON + ("bindings/video_encoder/",),
    "bindings/renderer": COMMON + ("bindings/renderer/",),
    # The encoder benchmark runs standalone libx264 with the video-encode layer's own settings.
    "bindings/video_encoder/benchmark": COMMON + ("bindings/video_encoder/", "standins/vulkan_video/"),
    # Test tooling beside the engine: the CUDA driver stand-in implements the driver interface the graphics
    # library declares; the shader packer uses the shader library's format.
    "standins": GFX + ("standins/",),
    "tools": GFX + ("tools/",),
    "shaders": SHADERS,
}

# First path segments that name project folders; an include starting with one of them is checked.
PROJECT_FOLDERS = ("core", "gfx", "assets", "importers", "rendering", "bindings", "standins", "tools", "shaders",
                   "cmake", "tests", "examples")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inl")
SKIPPED_DIRS = {".git", ".venv", "build-deps", "__pycache__"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
BLOCK_COMMENT = re.compile(r"/\*.*?\*/", re.S)


def row_of(folder):
    """The allowed prefixes of a folder ("a/b/testing" -> row of "a/b"), or None when no row applies."""
    parts = [p for p in folder.split("/") if p and p not in ("testing", "testdata")]
    while parts:
        key = "/".join(parts)
        if key in LAYERS:
            return LAYERS[key]
        parts.pop()
    return None


def included_paths(text):
    """(line number, include text) of every #include outside block comments."""
    # Block comments are blanked with their line breaks kept, so line numbers stay right.
    text = BLOCK_COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    for number, line in enumerate(text.splitlines(), 1):
        match = INCLUDE.match(line)
        if match:
            yield number, match.group(2)


def check_file(root, relative):
    """The offences of one file, as printable lines."""
    folder = os.path.dirname(relative).replace(os.sep, "/")
    allowed = row_of(folder)
    problems = []
    with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as f:
        text = f.read()
    for number, path in included_paths(text):
        where = f"{relative}:{number}"
        if path.startswith("../") or "/../" in path:
            problems.append(f'{where}: relative include "{path}" leaves the folder table; name the folder')
            continue
        if path.split("/", 1)[0] not in PROJECT_FOLDERS or "/" not in path:
            continue
        if allowed is None:
            problems.append(f'{where}: folder "{folder}" has no row in the layer table (include "{path}")')
        elif not path.startswith(allowed):
            problems.append(f'{where}: "{folder}" may not include "{path}" (allowed: {" ".join(allowed)})')
    return problems


def source_files(root):
    for directory, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("build"))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(directory, name), root)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="repository folder to check (default: this script's repository)")
    args = parser.parse_args(argv)
    if not os.path.isdir(args.root):
        print(f"check_includes: no folder {args.root}", file=sys.stderr)
        return 2
    problems = []
    count = 0
    for relative in source_files(args.root):
        count += 1
        problems.extend(check_file(args.root, relative))
    for line in problems:
        print(line)
    if problems:
        print(f"check_includes: {len(problems)} include(s) point up or sideways in {count} files")
        return 1
    print(f"check_includes: {count} files, every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
