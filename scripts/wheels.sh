#!/usr/bin/env bash
# Portable binary wheels and an sdist, written to dist/.
#
#   bash scripts/wheels.sh [--check] [pp39 cp39 cp310 cp311 cp312 cp313]
#
# Without names: a wheel for every interpreter this machine has, PyPy 3.9 (Debian's pypy3) and
# CPython 3.9 to 3.13 (from pyenv, else on PATH). Each wheel is built from the sdist with this
# machine's g++ against the C library of a Debian 11 root (glibc 2.31, scripts/roots.sh), with
# libstdc++ and the serial OpenBLAS linked in statically; `auditwheel repair` then bundles the
# root's libgomp (GCC 10, needs glibc 2.17) and gives the tag. A module that needs a C library
# function the root lacks, or a tag newer than manylinux_2_28, fails the run with the names of
# the symbols at fault.
#
# --check: then installs each wheel with `pip install --no-index` into a fresh venv inside clean
# Debian roots (no compiler, BLAS or OpenMP runtime) and runs tests/packaging/check_installed.py
# there: pp39 and cp311 in Debian 12 with its pypy3 and python3.11, cp39 in Debian 11 with its
# python3.9, cp310, cp312 and cp313 in Debian 12 with the pyenv interpreter that built them
# mounted in.
#
# The roots and a compiler cache are kept under $VK_CACHE (default /var/cache/vornish-ketrel).
set -euo pipefail
cd "$(dirname "$0")/.."
here=$(pwd)

check=false
tags=()
for arg; do
    case $arg in
        --check) check=true ;;
        pp39 | cp39 | cp310 | cp311 | cp312 | cp313) tags+=("$arg") ;;
        *) echo "usage: $0 [--check] [pp39 cp39 cp310 cp311 cp312 cp313]" >&2; exit 2 ;;
    esac
done

bash scripts/setup.sh --system
# The system's cmake and ninja, not a pyenv shim's choice.
PATH=$(tr ':' '\n' <<<"$PATH" | grep -v '/\.pyenv/.*shims$' | paste -sd:)
export PATH CMAKE_BUILD_PARALLEL_LEVEL=2
quiet_pip() { "$@" 2> >(grep -v "^WARNING: Location" >&2); }

# The interpreter that builds the wheel of a tag, or nothing.
interpreter() {
    local tag=$1 minor found
    if [ "$tag" = pp39 ]; then
        found=$(command -v pypy3 || true)
        [ -n "$found" ] && "$found" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 9))' &&
            echo "$found"
        return 0
    fi
    minor=${tag#cp3}
    found=$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3."$minor".*/bin/python3."$minor" \
                2>/dev/null | sort -V | tail -n 1)
    echo "${found:-$(command -v "python3.$minor" || true)}"
}

if [ ${#tags[@]} -eq 0 ]; then
    for tag in pp39 cp39 cp310 cp311 cp312 cp313; do
        [ -n "$(interpreter "$tag")" ] && tags+=("$tag")
    done
fi

work=$here/build/wheels
tools=$work/tools
mkdir -p "$work" dist
if [ ! -f "$tools/.deps-ok" ] || [ requirements-wheels.txt -nt "$tools/.deps-ok" ]; then
    echo "wheels: installing requirements-wheels.txt into $tools"
    [ -x "$tools/bin/python" ] || python3 -m venv "$tools"
    quiet_pip "$tools/bin/python" -m pip install -q -r requirements-wheels.txt
    touch "$tools/.deps-ok"
fi

start=$SECONDS
rm -f dist/vornish_ketrel-*.tar.gz
"$tools/bin/python" -m build --sdist --outdir dist . >"$work/sdist.log" 2>&1 ||
    { cat "$work/sdist.log" >&2; exit 1; }
sdist=$(ls "$here"/dist/vornish_ketrel-*.tar.gz)
echo "wheels: $(basename "$sdist") ($((SECONDS - start)) s)"

sysroot=$(bash scripts/roots.sh build-bullseye)
# Debian's CPython headers include their configuration from the multiarch directory, which the
# sysroot replaces: that one directory comes back through a shim.
shim=$work/include-shim
mkdir -p "$shim/x86_64-linux-gnu"
for dir in /usr/include/x86_64-linux-gnu/python3*; do
    [ -d "$dir" ] && ln -sfn "$dir" "$shim/x86_64-linux-gnu/"
done
cache=${VK_CACHE:-/var/cache/vornish-ketrel}
build_env=(
    CFLAGS="--sysroot=$sysroot -isystem $shim" CXXFLAGS="--sysroot=$sysroot -isystem $shim"
    LDFLAGS="--sysroot=$sysroot -B$sysroot/usr/lib/x86_64-linux-gnu/ -L$sysroot/vk-link"
    # pip unpacks the sdist into a new directory under TMPDIR each time; with paths taken
    # relative to it, every build of the same sources is one compilation in the cache.
    CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    CCACHE_DIR="$cache/ccache" CCACHE_BASEDIR="$work/tmp" CCACHE_MAXSIZE=2G
    TMPDIR="$work/tmp"
)

# Undefined symbols of a module that carry no version: a C library function the build root's
# glibc lacks (linked against nothing, it would fail only at import on an older system).
unresolved_symbols() {
    nm -D --undefined-only "$1" | awk '$1 == "U" && $2 !~ /@/ && $2 !~ /^_?Py/ { print $2 }'
}

# The N of manylinux_2_N in a repaired wheel's name.
glibc_minor() {
    local name
    name=$(basename "$1")
    name=${name##*manylinux_2_}
    echo "${name%%_*}"
}

build_wheel() {  # build_wheel TAG: the repaired wheel into dist/
    local tag=$1 interp venv raw repaired module strays minor
    interp=$(interpreter "$tag")
    [ -n "$interp" ] || { echo "wheels: no interpreter for $tag" >&2; return 1; }
    # A build venv per interpreter with the build backend in it: no isolated environment to
    # set up for every build.
    venv=$work/venvs/$tag
    if [ ! -f "$venv/.deps-ok" ] || [ pyproject.toml -nt "$venv/.deps-ok" ]; then
        [ -x "$venv/bin/python" ] || "$interp" -m venv "$venv"
        "$tools/bin/python" -c 'import tomllib
print(*tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"], sep="\n")' \
            >"$venv/build-requires.txt"
        quiet_pip "$venv/bin/python" -m pip install -q -r "$venv/build-requires.txt"
        touch "$venv/.deps-ok"
    fi
    raw=$work/raw/$tag repaired=$work/repaired/$tag
    rm -rf "$raw" "$repaired" "$work/tmp" && mkdir -p "$raw" "$repaired" "$work/tmp"
    env "${build_env[@]}" "$venv/bin/python" -m pip wheel -q --no-deps --no-build-isolation \
        -w "$raw" --config-settings=cmake.define.VK_PORTABLE_WHEEL=ON "$sdist" \
        2> >(grep -v "^WARNING: Location" >&2) || return 1
    "$tools/bin/python" -m zipfile -e "$raw"/*.whl "$raw/unpacked" || return 1
    module=$(ls "$raw"/unpacked/vornish_ketrel.*.so) || return 1
    strays=$(unresolved_symbols "$module") || return 1
    if [ -n "$strays" ]; then
        echo "wheels: $tag: the module needs what neither the root's glibc 2.31 nor its" \
             "libgomp (GCC 10) has:" $strays >&2
        return 1
    fi
    PATH=$tools/bin:$PATH AUDITWHEEL_LD_LIBRARY_PATH=$sysroot/usr/lib/x86_64-linux-gnu \
        "$tools/bin/auditwheel" repair -w "$repaired" "$raw"/*.whl >"$repaired.log" 2>&1 ||
        { cat "$repaired.log" >&2; return 1; }
    local wheel
    wheel=$(ls "$repaired"/*.whl) || return 1
    minor=$(glibc_minor "$wheel")
    if [ -z "$minor" ] || [ "$minor" -gt 28 ]; then
        echo "wheels: $tag: $(basename "$wheel") is newer than manylinux_2_28:" >&2
        "$tools/bin/auditwheel" show "$wheel" >&2
        return 1
    fi
    rm -f dist/vornish_ketrel-*-"$(basename "$wheel" | cut -d- -f3)"-*.whl
    mv "$wheel" dist/ || return 1
    echo "wheels: dist/$(basename "$wheel")"
}

# check_wheel TAG: installs that tag's wheel in clean roots and runs the smoke test there.
check_wheel() {
    local tag=$1 wheel
    wheel=$(ls "$here"/dist/vornish_ketrel-*-"$tag"-*.whl) || return 1
    case $tag in
        pp39) in_root bookworm /usr/bin/pypy3 "$wheel" ;;
        cp311) in_root bookworm /usr/bin/python3.11 "$wheel" ;;
        cp39) in_root bullseye /usr/bin/python3.9 "$wheel" ;;
        *) in_root bookworm "$(interpreter "$tag")" "$wheel" mount ;;
    esac
}

# in_root ROOT INTERPRETER WHEEL [mount]: a fresh venv of INTERPRETER inside the root, the
# wheel installed with pip from the wheel file alone, then the smoke test. With `mount`, the
# interpreter's own installation is mounted into the root (read-only, at the same path). The
# mounts live in a mount namespace of their own and go with it.
in_root() {
    local name=$1 python=$2 wheel=$3 mount=${4:-} root dir prefix start=$SECONDS
    root=$(bash scripts/roots.sh "$name") || return 1
    dir=$(mktemp -d "$root/tmp/vk-check.XXXXXX") || return 1
    cp "$wheel" tests/packaging/check_installed.py "$dir/" || return 1
    prefix=
    [ -n "$mount" ] && prefix=$(dirname "$(dirname "$python")")
    local inner=/tmp/$(basename "$dir")
    # The BLAS's processor settings of this machine go in; nothing else of the environment.
    local keep=()
    for var in OPENBLAS_CORETYPE OPENBLAS_L2_SIZE; do
        [ -n "${!var:-}" ] && keep+=("$var=${!var}")
    done
    local status=0
    unshare --mount --propagation private bash -euc '
        root=$1 prefix=$2
        shift 2
        mount -t proc proc "$root/proc"
        if [ -n "$prefix" ]; then
            mkdir -p "$root$prefix"
            mount --bind -o ro "$prefix" "$root$prefix"
        fi
        exec chroot "$root" "$@"' _ "$root" "$prefix" \
        /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp LANG=C.UTF-8 "${keep[@]}" /bin/sh -ec "
            cd $inner
            $python -m venv venv
            venv/bin/python -m pip install -q --no-index --disable-pip-version-check \
                $(basename "$wheel")
            venv/bin/python check_installed.py" || status=$?
    rm -rf "$dir"
    [ $status -eq 0 ] || { echo "wheels: $(basename "$wheel") FAILED in $name" >&2; return 1; }
    echo "wheels: $(basename "$wheel") works in a clean Debian $name root" \
         "($python, $((SECONDS - start)) s)"
}

status=0
for tag in "${tags[@]}"; do
    start=$SECONDS
    build_wheel "$tag" || { status=1; echo "wheels: $tag FAILED" >&2; continue; }
    echo "wheels: $tag built and repaired in $((SECONDS - start)) s"
done
if $check && [ $status -eq 0 ]; then
    for tag in "${tags[@]}"; do
        check_wheel "$tag" || status=1
    done
fi
exit $status
