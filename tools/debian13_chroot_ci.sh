#!/usr/bin/env bash
# Runs CI on Debian 13 (trixie) in a chroot, the other system the README promises: debootstraps trixie (once)
# from the archive this machine's apt is configured with (the first URI of the stock debian.sources, so no host
# is written here), mounts the given clone read-only with a writable overlay above it (setup.sh and the builds
# write into the tree; the clone itself is never changed), and runs `.ci/run` inside as CI does (CI=true, no
# standard input). Extra arguments after `--` run instead of `.ci/run` (in the tree, with bash -c), for example
# the video suites with the validation layer above the video-encode layer.
# Usage (as root): tools/debian13_chroot_ci.sh CLONE [-- COMMAND]
#   QOR_CHROOT_DIR  the chroot (default /var/tmp/qor-debian13); kept between runs, so later runs skip
#                   debootstrap and package installs. The overlay's upper layer is new for every run.
#   QOR_SHARED_DIR  the shared folder CI lays beside the clone (test data; default CLONE/../shared), mounted
#                   read-only beside the tree inside.
#   QOR_CHROOT_REUSE=1  keeps the previous run's overlay (its builds and virtual environment), for a command
#                   after a .ci/run, e.g. the video suites with validation, its synchronisation checks on, above
#                   the video-encode layer, any message failing its case (the layer path is absolute: each test
#                   runs in a working folder of its own)
# (the lines inside the quotes continue with a backslash: a bare line break would end the command there and
# leave the variables before it unexported):
#     QOR_CHROOT_REUSE=1 tools/debian13_chroot_ci.sh CLONE -- 'source tools/vulkan_env.sh && \
#       use_software_vulkan_driver force && QOR_GPU_VALIDATION=1 VK_KHRONOS_VALIDATION_VALIDATE_SYNC=1 \
#       VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT \
#       VK_ADD_LAYER_PATH=$PWD/build/standins/vulkan_video/layer \
#       VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation:VK_LAYER_QOR_video_encode ctest --test-dir build -R Video' 
# Limit the cores the way the machine allows, e.g. `taskset -c 6,7 tools/debian13_chroot_ci.sh ../clone`.
# Prints the command's output; exits with its status.
set -euo pipefail

if [ $# -lt 1 ] || [ ! -f "$1/.ci/run" ]; then
  echo "usage: $0 CLONE [-- COMMAND]   (CLONE: a clone of the repository with .ci/run)" >&2
  exit 2
fi
clone=$(cd "$1" && pwd)
shift
command=(bash .ci/run)
if [ $# -gt 0 ]; then
  [ "$1" = "--" ] && shift
  command=(bash -c "$*")
fi
[ "$(id -u)" -eq 0 ] || { echo "$0: run as root (debootstrap, mount, chroot)" >&2; exit 2; }
root=${QOR_CHROOT_DIR:-/var/tmp/qor-debian13}

# The configured archive: the first URI of the first stanza of the stock sources (deb822), or of a one-line
# sources.list entry.
mirror=""
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  mirror=$(awk 'BEGIN{RS=""} NR==1' /etc/apt/sources.list.d/debian.sources | awk '/^URIs:/{print $2; exit}')
fi
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1=="deb"{for(i=2;i<=NF;i++) if($i ~ /^[a-z]+:\/\//){print $i; exit}}' /etc/apt/sources.list)
fi
[ -n "$mirror" ] || { echo "$0: no Debian archive configured in /etc/apt" >&2; exit 2; }

if [ ! -x "$root/usr/bin/apt-get" ] || [ ! -f "$root/.qor-debootstrap-done" ]; then
  command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap
  rm -rf "$root"
  mkdir -p "$root"
  echo "debian13_chroot_ci: debootstrap trixie into $root"
  debootstrap --variant=minbase --include=ca-certificates trixie "$root" "$mirror"
  # The stock sources file inside, for the same archive (setup.sh derives other suites from it).
  rm -f "$root/etc/apt/sources.list"
  mkdir -p "$root/etc/apt/sources.list.d"
  printf 'Types: deb\nURIs: %s\nSuites: trixie trixie-updates\nComponents: main\nSigned-By: %s\n' \
    "$mirror" /usr/share/keyrings/debian-archive-keyring.gpg > "$root/etc/apt/sources.list.d/debian.sources"
  touch "$root/.qor-debootstrap-done"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The machine's own trusted certificates and pip configuration, so that apt and pip inside reach the package
# registries the way they do outside.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  chroot "$root" /usr/sbin/update-ca-certificates >/dev/null
fi
[ -f /etc/pip.conf ] && cp /etc/pip.conf "$root/etc/pip.conf"

# Mounts, undone in reverse order on any exit.
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -R "${mounted[$i]}" 2>/dev/null || umount -l "${mounted[$i]}" || true; done
}
trap cleanup EXIT
mount_at() { # target mount-arguments...
  local target=$1
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}
mount_at "$root/proc" -t proc proc
mount_at "$root/sys" --rbind /sys
mount --make-rslave "$root/sys"
mount_at "$root/dev" --rbind /dev
mount --make-rslave "$root/dev"
mount_at "$root/tmp" -t tmpfs tmpfs
# The clone, read-only, and a writable overlay over it where the run happens.
mount_at "$root/qor-clone" --bind "$clone"
mount -o remount,bind,ro "$root/qor-clone"
shared=${QOR_SHARED_DIR:-$clone/../shared}
if [ -d "$shared" ]; then
  mount_at "$root/shared" --bind "$shared"
  mount -o remount,bind,ro "$root/shared"
else
  echo "debian13_chroot_ci: no shared folder at $shared (tests that read its data will fail)" >&2
fi
run_dir=$root/var/tmp/qor-run
[ "${QOR_CHROOT_REUSE:-0}" = 1 ] || rm -rf "$run_dir"
mkdir -p "$run_dir/upper" "$run_dir/work"
mount_at "$root/qor" -t overlay overlay \
  -o "lowerdir=$root/qor-clone,upperdir=$run_dir/upper,workdir=$run_dir/work"

echo "debian13_chroot_ci: running '${command[*]}' in $(. "$root/etc/os-release" && echo "$PRETTY_NAME") on $(nproc) cores"
start=$(date +%s)
status=0
chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 CI=true SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt \
  REQUESTS_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt PIP_CERT=/etc/ssl/certs/ca-certificates.crt /bin/bash -c 'cd /qor && exec "$@"' bash "${command[@]}" < /dev/null || status=$?
echo "debian13_chroot_ci: exit status $status after $(( $(date +%s) - start )) s"
exit "$status"
