#!/usr/bin/env bash
# End to end, inside `tools/vtoken run --tokens 2`: the manager runs under Xvfb with the real
# library and module and writes its tree after every enumeration (--tree-file). Token 2 is
# removed (the tree goes to one token), inserted again (two), killed (one) and started again
# (two); pcscd is restarted (the tree is built again with both); then the manager is sent
# "CLOSE" on its local socket and must end by itself with status 0. Each wait is for the tree's state,
# bounded by a generous limit only so that a fault cannot hang the suite.
#   hotplug_vtoken.sh BUILD_DIR
set -euo pipefail
# In the ASan build: a leak of libdbus is not the manager's (lsan.supp).
export LSAN_OPTIONS=suppressions=$(dirname "$(readlink -f "$0")")/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}
build=$1
module=$build/pkcs11/libhalvesta_pkcs11.so
tool() { HALVESTA_MODULE=$module "$build/tools/halvesta-tool/halvesta-tool" "$@"; }
for t in 0 1; do
  tool --token $t token format --yes --label "token $((t + 1))" --new-so-pin so-pin-2024 \
    --new-pin user-pin-1 >/dev/null
done

home=$VTOKEN_RUN_DIR/manager-home
tree=$VTOKEN_RUN_DIR/tree.txt
HALVESTA_MANAGER_HOME=$home xvfb-run -a "$build/manager/ui/halvesta_manager" --module "$module" \
  --tree-file "$tree" 2> >(grep -v XDG_RUNTIME_DIR >&2) &
manager=$!

# The token nodes the tree shows now ("token 1 token 2").
tokens_shown() { [ -f "$tree" ] && sed -n 's/^tv\[[0-9]*\]:   \([^ ].*\)$/\1/p' "$tree" | paste -sd' ' || true; }
wait_for() {
  local want=$1 i
  for ((i = 0; i < 600; i++)); do
    [ "$(tokens_shown)" = "$want" ] && { echo "ok: tree shows: $want"; return 0; }
    kill -0 $manager 2>/dev/null || { echo "the manager ended early"; exit 1; }
    sleep 0.1
  done
  echo "FAILED: tree never showed \"$want\"; last: \"$(tokens_shown)\""
  kill $manager 2>/dev/null || true
  exit 1
}

# How many enumerations the manager has shown.
enumerations() { sed -n 's/^enumerations: //p' "$tree" 2>/dev/null || echo 0; }

wait_for "token 1 token 2"
"$VTOKEN" remove 2
wait_for "token 1"
"$VTOKEN" insert 2
wait_for "token 1 token 2"
"$VTOKEN" kill-token 2
wait_for "token 1"
"$VTOKEN" insert 2
wait_for "token 1 token 2"
before=$(enumerations)
"$VTOKEN" pcscd-restart
for ((i = 0; i < 600; i++)); do
  [ "$(enumerations)" -gt "$before" ] && [ "$(tokens_shown)" = "token 1 token 2" ] && break
  sleep 0.1
done
if [ "$(enumerations)" -le "$before" ]; then
  echo "FAILED: no enumeration after pcscd restarted"; kill $manager; exit 1
fi
wait_for "token 1 token 2"

python3 - "$home/TQuorvexHalvestaE_Mgr.socket" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(b"CLOSE")
s.close()
PY
for ((i = 0; i < 300; i++)); do kill -0 $manager 2>/dev/null || break; sleep 0.1; done
if kill -0 $manager 2>/dev/null; then echo "FAILED: CLOSE did not end the manager"; kill $manager; exit 1; fi
wait $manager && echo "ok: CLOSE ended the manager with status 0"
