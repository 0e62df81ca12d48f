#!/bin/sh
# Runs inside tools/vtoken with one token: installs the build into a scratch root, then, in a
# mount namespace of its own where the scratch root stands in for /usr/local and its module
# file joins /etc, shows that p11-kit lists the module and its token with no configuration, and
# that an ssh-agent with its default provider allowlist loads the token's key from the installed
# library. The machine's own folders are never touched.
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
# A key on the token for the agent to load.
built="$build/pkcs11/libhalvesta_pkcs11.so"
pkcs11-tool --module "$built" --init-token --label installed --so-pin so-secret-1 >/dev/null 2>&1
pkcs11-tool --module "$built" --init-pin --login --login-type so --so-pin so-secret-1 \
    --new-pin user-pin-1234 >/dev/null 2>&1
pkcs11-tool --module "$built" --login --pin user-pin-1234 --keypairgen --key-type EC:prime256v1 \
    --id 01 --label installed >/dev/null 2>&1 || { echo "no key pair on the token"; exit 1; }
printf '#!/bin/sh\necho user-pin-1234\n' >"$scratch/askpass"
chmod 700 "$scratch/askpass"

mkdir -p "$scratch/upper" "$scratch/work"
unshare -m sh -eu -c '
    scratch=$1
    mount --make-rprivate /
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
    mkdir -p /etc/pkcs11/modules
    cp "$scratch/root/etc/pkcs11/modules/halvesta.module" /etc/pkcs11/modules/
    mount --bind "$scratch/root/usr/local" /usr/local
    p11-kit list-modules >"$scratch/modules.txt" 2>&1
    eval "$(ssh-agent -s)" >/dev/null
    SSH_ASKPASS="$scratch/askpass" SSH_ASKPASS_REQUIRE=force DISPLAY=:0 \
        ssh-add -s "$2" </dev/null >"$scratch/agent.txt" 2>&1 || true
    ssh-add -L >>"$scratch/agent.txt" 2>&1 || true
    kill "$SSH_AGENT_PID"
' sh "$scratch" "$library"
grep -q "libhalvesta_pkcs11.so" "$scratch/modules.txt" &&
    grep -q "manufacturer: Quorvex Technology" "$scratch/modules.txt" ||
    { echo "p11-kit does not list the module and its token:"; cat "$scratch/modules.txt"; exit 1; }
grep -q "^ecdsa-sha2-nistp256 " "$scratch/agent.txt" ||
    { echo "ssh-agent does not load the key from $library:"; cat "$scratch/agent.txt"; exit 1; }
echo "p11-kit lists the installed module and its token; ssh-agent loads the token's key from it"
