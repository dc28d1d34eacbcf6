#!/usr/bin/env bash
# Builds the Debian package into build-deb/ (zelvar_<version>_<arch>.deb):
# a Release build of zelvar and zelvar-peer with Debian's hardening flags,
# packed by CPack, library dependencies computed by dpkg-shlibdeps.
# Installs what it needs. BUILD_DIR (default build-deb) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --package
BUILD_DIR=${BUILD_DIR:-build-deb}

# Debian's build flags (stack protector, fortified functions, full RELRO,
# immediate binding), which the package checker looks for in the binaries.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# Release sets the optimisation level; the package ships stripped binaries.
export DEB_CXXFLAGS_MAINT_STRIP="-g -O2"
CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS)
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $CPPFLAGS"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DZELVAR_TESTS=OFF -DZELVAR_BENCH=OFF -DZELVAR_FUZZ=OFF "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS="$CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
rm -f "$BUILD_DIR"/zelvar_*.deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
ls "$BUILD_DIR"/zelvar_*.deb
