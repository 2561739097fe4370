#!/usr/bin/env bash
# The Windows leg of the test command: the windows-cross workflow (build with warnings as errors, tests under wine)
# when this recipe's Windows SDK is in the cache; otherwise one line saying so, and success, so that a machine
# without the SDK (a fresh CI machine) is not held up for the hour that building it takes.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! scripts/windows-sdk.sh --check; then
    echo "Windows leg skipped: no Windows SDK in $(scripts/windows-sdk.sh --path) (scripts/windows-sdk.sh builds it)"
    exit 0
fi
# On two processors the Windows build alone takes about half an hour after the Linux legs' hour, too close to CI's
# limit of 90 minutes: CI there leaves it to a run by hand.
if [ "${CI:-}" = true ] && [ "$(nproc)" -lt 4 ]; then
    echo "Windows leg skipped in CI on $(nproc) processors (run scripts/test-windows.sh by hand)"
    exit 0
fi
# The preset names the SDK through this link; it follows the recipe the working tree has.
ln -sfn "$(scripts/windows-sdk.sh --path)" "${ONDREL_WINDOWS_SDK_CACHE:-$HOME/.cache/ondrel}/windows-sdk"
CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)} cmake --workflow --preset windows-cross
