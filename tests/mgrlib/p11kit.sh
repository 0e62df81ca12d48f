#!/bin/sh
# Runs COMMAND where p11-kit's proxy knows our module: in a mount namespace of its own, /etc is
# an overlay whose pkcs11/modules/ holds a module file naming MODULE (p11-kit reads no user
# configuration for root). The machine's own folders are never touched.
#   p11kit.sh MODULE COMMAND...
set -eu
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/upper" "$scratch/work"
unshare -m sh -eu -c '
    scratch=$1; module=$2; shift 2
    mount --make-rprivate /
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
    mkdir -p /etc/pkcs11/modules
    printf "module: %s\n" "$module" >/etc/pkcs11/modules/halvesta.module
    "$@"
' sh "$scratch" "$@"
