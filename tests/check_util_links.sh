#!/bin/bash
# Fails when the utilities' archive needs a name of the platform's libraries: the utilities
# lie below the stand-ins, which link them, so a call from them into the platform would be
# a cycle that only the static archive's late binding hides. What calls the platform lives
# in the platform client (platform_client/).
#
#   tests/check_util_links.sh path/to/libzpe_util.a
set -euo pipefail

archive=${1:?usage: check_util_links.sh ARCHIVE}
# The platform's names: the core library's ZTLIB..., the storage, iSCSI and file-system
# calls, the request channel's Transmitor and the localized-text parser.
platform='^(ZTLIB|ZANTO[A-Z]|FSInfo|GetZantoiscsitop|Transmitor|ZANTO::NVX::)'
climbing=$(nm -u -C "$archive" | sed -E 's/^ *U //' | grep -E "$platform" | sort -u || true)
if [[ -n "$climbing" ]]; then
    echo "check_util_links: $archive needs names of the platform:" >&2
    echo "$climbing" >&2
    exit 1
fi
echo "check_util_links: the utilities call nothing of the platform"
