#!/usr/bin/env bash
# Installs a clean clone of the repository's HEAD with a plain `pip install .` into a new virtual
# environment, as a user without make would, and checks what was built: the module compiled by
# clang 19 (named in its .comment section) and no C++ test compiled.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$root/build/clean-install
PYTHON=${PYTHON:-python3}

rm -rf "$work"
mkdir -p "$work"
git clone -q --no-hardlinks "$root" "$work/src"
"$PYTHON" -m venv "$work/venv"
# The check is of the default compiler; sources under the repository are hashed relative to the
# build directory, so the clone's compiles hit the ccache entries of the repository's own build.
unset CC CXX
export CCACHE_BASEDIR=$root
echo "check-clean-install: pip install . (clean clone in $work/src, new virtual environment)"
(cd "$work/src" && CMAKE_BUILD_PARALLEL_LEVEL=$(nproc) \
  "$work/venv/bin/python" -m pip install -q --disable-pip-version-check .)

module=$(find "$work/venv" -path '*/orvel_deded/_internal*.so' | head -n 1)
if [ -z "$module" ]; then
  echo "check-clean-install: no orvel_deded/_internal*.so was installed" >&2
  exit 1
fi
comment=$(readelf -p .comment "$module")
if ! grep -q "clang version 19\." <<<"$comment"; then
  echo "check-clean-install: $module was not compiled by clang 19; its .comment section:" >&2
  echo "$comment" >&2
  exit 1
fi
package=$(dirname "$module")
for typed in _internal.pyi py.typed; do
  if [ ! -f "$package/$typed" ]; then
    echo "check-clean-install: the package was installed without $typed" >&2
    exit 1
  fi
done
if [ -e "$work/src/build/py/tests" ]; then
  echo "check-clean-install: the C++ tests were built by pip install (build/py/tests)" >&2
  exit 1
fi
(cd "$work" && "$work/venv/bin/python" -c "import orvel_deded._internal")
echo "check-clean-install: ok: $(grep -o 'clang version 19[^ ]*' <<<"$comment" | head -n 1), no C++ test compiled"
