#!/usr/bin/env bash
# Minimal Debian roots, made once with debootstrap and kept outside the clone, for building
# portable wheels and for installing them where nothing else is.
#
#   bash scripts/roots.sh NAME    prints the root's directory, making it first if it is missing
#
# NAME:
#   build-bullseye  Debian 11 (glibc 2.31) with its C library headers and libgomp: the sysroot
#                   that scripts/wheels.sh compiles and links against
#   bookworm        Debian 12 with CPython 3.11 and PyPy 3.9 (venv modules included), and
#   bullseye        Debian 11 with CPython 3.9: clean roots, no compiler, no BLAS, no OpenMP
#
# The roots live under $VK_CACHE/roots (default /var/cache/vornish-ketrel), one directory per
# recipe, so that a changed recipe makes a new root. The Debian mirror is the one apt uses here.
set -euo pipefail

name=${1:?usage: $0 build-bullseye|bookworm|bullseye}
case $name in
    build-bullseye) suite=bullseye include=libc6-dev,libgomp1 ;;
    bookworm) suite=bookworm include=python3-venv,pypy3,pypy3-venv ;;
    bullseye) suite=bullseye include=python3-venv ;;
    *) echo "roots: unknown root $name" >&2; exit 2 ;;
esac

cache=${VK_CACHE:-/var/cache/vornish-ketrel}/roots
# The recipe's version is part of the name: raise it when the steps below change.
root=$cache/$name-$(echo "2 $suite $include" | md5sum | cut -c1-8)
if [ -f "$root/.vk-ready" ]; then
    echo "$root"
    exit 0
fi

# The first Debian archive URI in apt's sources.
debian_mirror() {
    local uri
    uri=$(grep -hsE '^(URIs:|deb )' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list \
              /etc/apt/sources.list.d/*.list |
          grep -oE 'https?://[^ ]*/debian/?( |$)' | head -n 1 | tr -d ' ')
    echo "${uri:-http://deb.debian.org/debian}"
}

# A build sysroot is read by the host's compiler and linker, which resolve its absolute links
# against the host's own /: make them relative to the root. The link directory holds the
# root's libgomp under the name the linker looks for.
prepare_sysroot() {
    local dir=$1 link target
    find "$dir/usr/lib" "$dir/usr/lib64" -type l -lname '/*' -print0 |
        while IFS= read -r -d '' link; do
            target=$(readlink "$link")
            ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$dir$target")" "$link"
        done
    mkdir -p "$dir/vk-link"
    ln -sfn ../usr/lib/x86_64-linux-gnu/libgomp.so.1 "$dir/vk-link/libgomp.so"
}

mkdir -p "$cache"
exec 9>"$cache/.lock-$name"
flock 9  # another run making the same root: wait for it
if [ ! -f "$root/.vk-ready" ]; then
    command -v debootstrap >/dev/null || { echo "roots: debootstrap is missing" >&2; exit 1; }
    echo "roots: making $root (Debian $suite with $include; a minute or two)" >&2
    work=$root.partial
    rm -rf "$work"
    debootstrap --variant=minbase --include="$include" "$suite" "$work" "$(debian_mirror)" \
        >"$cache/$name.log" 2>&1 || {
        tail -n 20 "$cache/$name.log" >&2
        echo "roots: debootstrap failed; its log: $cache/$name.log" >&2
        exit 1
    }
    rm -rf "$work/var/cache/apt/archives/"*.deb
    [ "$name" = build-bullseye ] && prepare_sysroot "$work"
    touch "$work/.vk-ready"
    mv "$work" "$root"
fi
echo "$root"
