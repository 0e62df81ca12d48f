#!/bin/sh
# Runs inside tools/vtoken with one token: installs the build into a scratch root, then, in a
# mount namespace of its own where the scratch root stands in for /usr/local and its module
# file joins /etc, shows that p11-kit lists the module and its token with no configuration.
# The machine's own folders are never touched.
#   install.sh BUILD_DIR
set -eu
build="$1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
DESTDIR="$scratch/root" cmake --install "$build" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log"; exit 1; }
module_file="$scratch/root/etc/pkcs11/modules/halvesta.module"
library=$(sed -n 's/^module: //p' "$module_file")
[ -f "$scratch/root$library" ] || { echo "installed module file names $library, not installed"; exit 1; }
case "$library" in
    /usr/local/lib/*-linux-gnu/libhalvesta_pkcs11.so) ;;
    *) echo "module not in the multiarch library folder: $library"; exit 1 ;;
esac
mkdir -p "$scratch/upper" "$scratch/work"
unshare -m sh -eu -c '
    scratch=$1
    mount --make-rprivate /
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
    mkdir -p /etc/pkcs11/modules
    cp "$scratch/root/etc/pkcs11/modules/halvesta.module" /etc/pkcs11/modules/
    mount --bind "$scratch/root/usr/local" /usr/local
    p11-kit list-modules >"$scratch/modules.txt" 2>&1
' sh "$scratch"
grep -q "libhalvesta_pkcs11.so" "$scratch/modules.txt" &&
    grep -q "manufacturer: Quorvex Technology" "$scratch/modules.txt" ||
    { echo "p11-kit does not list the module and its token:"; cat "$scratch/modules.txt"; exit 1; }
echo "p11-kit lists the installed module and its token"
