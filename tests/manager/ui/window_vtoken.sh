#!/usr/bin/env bash
# End to end, inside `tools/vtoken run --tokens 2`: token 1 formatted with halvesta-tool, token 2
# fresh from the factory; the manager with the real library and module, under Xvfb, saves every
# page and the texts of its widgets; the texts are compared with the tokens as halvesta-tool
# sees them and with the English language file (pictures are kept for people, not compared).
# Then a module that cannot be loaded: the message is up and no token is listed.
#   window_vtoken.sh BUILD_DIR OUT_DIR
set -euo pipefail
# In the ASan build: a leak of libdbus is not the manager's (lsan.supp).
export LSAN_OPTIONS=suppressions=$(dirname "$(readlink -f "$0")")/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}
build=$1 out=$2
module=$build/pkcs11/libhalvesta_pkcs11.so
lng=$build/manager/ui/Languages/EN_1033.lng
tool() { HALVESTA_MODULE=$module "$build/tools/halvesta-tool/halvesta-tool" "$@"; }
fails=0
# The English text of a language key.
en() { grep -m1 "^$1=" "$lng" | cut -d= -f2- | sed 's/^[ \t]*//; s/[ \t\r]*$//'; }
expect_line() {
  if grep -qxF -- "$1" "$out/texts.txt"; then echo "ok: $1"; else echo "MISSING: $1"; fails=$((fails + 1)); fi
}

tool --token 0 token format --yes --label "E2E token" --new-so-pin so-pin-2024 \
  --new-pin user-pin-1 >/dev/null
serials=($(tool --json token list | python3 -c 'import json,sys; print(" ".join(t["serial"] for t in json.load(sys.stdin)["tokens"]))'))
[ ${#serials[@]} -eq 2 ] || { echo "expected two tokens, got ${#serials[@]}"; exit 1; }

rm -rf "$out"
HALVESTA_MANAGER_HOME=$VTOKEN_RUN_DIR/manager-home xvfb-run -a \
  "$build/manager/ui/halvesta_manager" --module "$module" --dump-pages "$out" \
  2> >(grep -v XDG_RUNTIME_DIR >&2)

expect_line "tv[0]: $(en Main_Form_Treeview)"
expect_line "tv[1]:   E2E token"
expect_line "tv[2]:     $(en Main_Form_btn_SetUPIN)"
expect_line "tv[6]:     $(en Admin_Name)"
expect_line "tv[11]:   ${serials[1]}"  # a token never formatted: its serial
expect_line "lv[0]: $(en K_Info_labelName) | E2E token"
expect_line "lv[2]: $(en K_Info_Sn) | ${serials[0]}"
expect_line "lv[5]: $(en S_KeyTryTime) | 10"
expect_line "lv[6]: $(en S_Key_Dead_State) | $(en S_Key_Dead_No)"
expect_line "lv[10]: $(en K_Info_hardwareVer) | RMV-2A"
expect_line "LVSystemInfo[1]: $(en MS_SmartCard_Svr) | $(en MS_Srv_Run)"
expect_line "LVSystemInfo[2]: $(en S_PKCS11_Ver) | $module  V$(sed -n 's/^project(halvesta VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../../CMakeLists.txt")"
expect_line "LVSystemInfo[5]: $(en U_USBState) | $(en S_Connect)"
expect_line "LVSystemInfo[6]: $(en K_Info_labelName) | E2E token"
expect_line "edtUPIN: (hidden)"
expect_line "message: $(en P_MSGTitle) | $(en Init_Info)"  # token 2 is not initialised
for page in 00 01 02 03 04 05 06 07 08 09 10 11; do
  [ -s "$out/page-$page.png" ] || { echo "MISSING: page-$page.png"; fails=$((fails + 1)); }
done
echo "pages and texts: $out"
[ $fails -eq 0 ] || { echo "$fails lines missing; the texts were:"; cat "$out/texts.txt"; exit 1; }

out=$out/no-module
HALVESTA_MANAGER_HOME=$VTOKEN_RUN_DIR/manager-home xvfb-run -a \
  "$build/manager/ui/halvesta_manager" --module "$VTOKEN_RUN_DIR/no-such-module.so" \
  --dump-pages "$out" 2> >(grep -v XDG_RUNTIME_DIR >&2)
expect_line "message: $(en P_MSGTitle) | $(en K_pkcs11Init_Error)"
expect_line "tv[1]:   $(en K_Find_Error)"
[ $fails -eq 0 ] || { echo "$fails lines missing; the texts were:"; cat "$out/texts.txt"; exit 1; }
