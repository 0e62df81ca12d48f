#!/bin/bash
# The include graph and the one home of each shared fact, checked over the source tree.
#
#   check_layering.sh ROOT        checks the tree at ROOT; lists every violation, fails on any
#   check_layering.sh --self-test checks that each rule fires on a planted violation and stays
#                                 quiet on look-alikes
#
# Each rule names the folders it reads and an extended regular expression that must not match
# their code (C and C++ sources and headers; text after // is not code). A folder that does not
# exist yet passes. To add a rule, add one `rule` line to the table below.
set -u

# Values computed from the definitions themselves, usable in patterns as @NAME@.
getdata_tags() {  # the data tags of protocol/getdata.h, as one alternation
    sed -n '/enum class data_tag/,/};/p' "$1/protocol/getdata.h" | grep -oE '0x[0-9A-Fa-f]{4}' | paste -sd'|'
}

rules_table() {
    local above_protocol='platform|device|vexaapi|cardfs|pkcs11|minidriver|mgrlib|manager|token|tools'
    local host_only='platform|device|vexaapi|pkcs11|minidriver|mgrlib|manager'
    local host_and_card='platform device vexaapi cardfs pkcs11 minidriver mgrlib manager token'
    # rule NAME       FOLDERS            PATTERN
    rule protocol_stands_alone "protocol" "#include \"($above_protocol)/"
    rule card_stands_on_protocol "token" "#include \"($host_only)/"
    rule manager_stays_above_the_device_layers "manager" '#include "(device|vexaapi)/'
    # The management library reaches tokens only through the module it loads: of pkcs11/ it
    # takes the interface headers (cryptoki.h, vendor_api.h) and nothing else.
    rule mgrlib_talks_only_to_the_module "mgrlib" '#include "(device|vexaapi|cardfs|minidriver|token|manager|protocol|crypto)/|#include "pkcs11/([^cv"]|c[^r]|cr[^y]|v[^e]|ve[^n]|vendor/)'
    rule data_tags_only_in_protocol "$host_and_card" '\b(@GETDATA_TAGS@)\b'
    rule algorithm_ids_only_in_protocol "$host_and_card" '\b0x4000[0-9A-Fa-f]{4}\b'
    rule sm_bit_only_in_protocol "$host_and_card" 'sm_bit[[:space:]]*=[[:space:]]*0x'
    rule pkcs11_names_no_layout_file "pkcs11" '"(root|cardid|cardcf|cardapps|mscp|cmapfile)"'
    rule pkcs11_spells_no_maker_mark "pkcs11" '"quorvex"'
    rule pkcs11_spells_no_path "pkcs11" '\b0x3[Ff]00\b|\b0x3[Ff],[[:space:]]*0x00\b'
    # Inside pkcs11/ the rooms read top-down: slots, sessions, objects, ops, vendor. A room
    # includes only the rooms before it and the frame's leaf headers; the core, the module and
    # the entry frame hand it what it works on.
    local frame_above='(core|module|module_lock|entry|function_lists)\.h"|\bPkcs11Core\b'
    rule pkcs11_rooms_stay_below_the_core "pkcs11/slots pkcs11/sessions pkcs11/objects pkcs11/ops pkcs11/vendor" "#include \"pkcs11/$frame_above"
    rule pkcs11_slots_stand_first "pkcs11/slots" '#include "pkcs11/(sessions|objects|ops|vendor)/'
    rule pkcs11_sessions_stand_on_slots "pkcs11/sessions" '#include "pkcs11/(objects|ops|vendor)/'
    rule pkcs11_objects_stand_on_sessions "pkcs11/objects" '#include "pkcs11/(ops|vendor)/'
    rule pkcs11_ops_stand_on_objects "pkcs11/ops" '#include "pkcs11/vendor/'
    rule pkcs11_defines_no_offset "pkcs11" '_(offset|at)[[:space:]]*=[[:space:]]*[0-9]|\.data\(\)[[:space:]]*\+[[:space:]]*[0-9]'
}

failures=0
root=""
tags=""

rule() {
    local name=$1 folders=$2 pattern=${3//@GETDATA_TAGS@/$tags}
    local folder hit file rest line code
    for folder in $folders; do
        [ -d "$root/$folder" ] || continue
        # Candidates from grep over the folder; a hit counts when it is in the code part.
        while IFS= read -r hit; do
            file=${hit%%:*}
            rest=${hit#*:}
            line=${rest%%:*}
            code=$(sed -E 's://.*$::' <<<"${rest#*:}")
            grep -qE -- "$pattern" <<<"$code" || continue
            echo "$name: ${file#"$root"/}:$line:${rest#*:}"
            failures=$((failures + 1))
        done < <(grep -rnE --include='*.h' --include='*.hpp' --include='*.c' --include='*.cpp' -- "$pattern" "$root/$folder")
    done
}

check_tree() {
    root=$1
    failures=0
    tags=$(getdata_tags "$root")
    if [ -z "$tags" ]; then
        echo "no data tags found in $root/protocol/getdata.h"
        return 1
    fi
    rules_table
    [ "$failures" -eq 0 ]
}

# Plants one violation per rule in a scratch tree, plus look-alikes that must pass.
self_test() {
    local scratch status=0
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' RETURN
    mkdir -p "$scratch"/{protocol,token/os,manager,vexaapi,pkcs11/slots,cardfs,mgrlib}
    cp "$(dirname "$0")/../../protocol/getdata.h" "$scratch/protocol/"
    cat >"$scratch/protocol/x.cpp" <<'X'
#include "vexaapi/results.h"
X
    echo '#include "device/device_base.h"' >"$scratch/token/os/y.cpp"
    echo '#include "vexaapi/vexaapi.h"' >"$scratch/manager/z.cpp"
    echo 'constexpr uint16_t tag_memory = 0x0103;' >"$scratch/vexaapi/a.cpp"
    echo 'constexpr uint32_t device_key_type = 0x40002020;' >"$scratch/cardfs/b.cpp"
    echo 'constexpr uint8_t cla_sm_bit = 0x04;' >"$scratch/token/os/c.cpp"
    cat >"$scratch/pkcs11/slots/d.cpp" <<'X'
read_file(device, "cardid", 18, 12);
constexpr std::string_view maker_mark = "quorvex";
constexpr std::array<uint8_t, 4> root_path = {0x3F, 0x00, 0x20, 0x00};
constexpr uint16_t cardid_maker_offset = 18;
text_of(block.data() + 64, 32);
X
    # Look-alikes: other hex values, prose, and the allowed includes.
    cat >"$scratch/pkcs11/slots/clean.cpp" <<'X'
#include "cardfs/file_io.h"
#include "protocol/getdata.h"
// Reads "cardid" (tag 0x0101, offset 18) and checks the maker mark "quorvex".
constexpr CK_ULONG flags = 0x01010;
constexpr uint32_t other = 0x40001;
uint32_t rv = read_card_id(device, id);  // 0x3F00 2000
X
    printf '#include "pkcs11/objects/attributes.h"\n#include "pkcs11/core.h"\n' >"$scratch/mgrlib/e.cpp"
    mkdir -p "$scratch"/pkcs11/{sessions,objects,ops,vendor}
    printf '#include "pkcs11/core.h"\n#include "pkcs11/sessions/session.h"\n' >"$scratch/pkcs11/slots/f.cpp"
    printf 'CK_RV login(Pkcs11Core& core);\n#include "pkcs11/ops/operations.h"\n' >"$scratch/pkcs11/sessions/g.cpp"
    echo '#include "pkcs11/ops/key_ctx.h"' >"$scratch/pkcs11/objects/h.cpp"
    echo '#include "pkcs11/vendor/vendor_ops.h"' >"$scratch/pkcs11/ops/i.cpp"
    printf '#include "pkcs11/objects/object.h"\n#include "pkcs11/sessions/session.h"\n#include "pkcs11/core_types.h"\n' \
        >"$scratch/pkcs11/ops/clean.cpp"
    printf '#include "pkcs11/ops/operations.h"\n#include "pkcs11/cryptoki.h"\n' >"$scratch/pkcs11/vendor/clean.cpp"
    printf '#include "pkcs11/cryptoki.h"\n#include "pkcs11/vendor_api.h"\n#include "platform/cert_store.h"\n' \
        >"$scratch/mgrlib/clean.cpp"
    echo '#include "cardfs/layout.h"' >"$scratch/token/os/clean.cpp"
    echo '#include "protocol/bytes.h"' >"$scratch/protocol/clean.cpp"

    local out expected
    out=$(check_tree "$scratch")
    if [ $? -eq 0 ]; then
        echo "self-test: the planted violations passed"
        status=1
    fi
    for expected in protocol_stands_alone card_stands_on_protocol manager_stays_above_the_device_layers \
        mgrlib_talks_only_to_the_module \
        data_tags_only_in_protocol algorithm_ids_only_in_protocol sm_bit_only_in_protocol \
        pkcs11_names_no_layout_file pkcs11_spells_no_maker_mark pkcs11_spells_no_path \
        pkcs11_defines_no_offset pkcs11_rooms_stay_below_the_core pkcs11_slots_stand_first \
        pkcs11_sessions_stand_on_slots pkcs11_objects_stand_on_sessions pkcs11_ops_stand_on_objects; do
        if ! grep -q "^$expected: " <<<"$out"; then
            echo "self-test: rule $expected did not fire"
            status=1
        fi
    done
    if grep -q "clean.cpp" <<<"$out"; then
        echo "self-test: a look-alike was reported:"
        grep "clean.cpp" <<<"$out"
        status=1
    fi
    [ $status -eq 0 ] && echo "self-test: every rule fires, no look-alike reported"
    return $status
}

case "${1:-}" in
--self-test) self_test ;;
"") echo "usage: $0 ROOT | --self-test"; exit 2 ;;
*)
    if check_tree "$1"; then
        echo "layering: clean"
    else
        exit 1
    fi
    ;;
esac
