// The subcommands as data: noun, verb, arguments, options, handler, help.
#include "tools/halvesta-tool/handlers.h"

namespace halvesta::tool {
namespace {

// The help text names the same option, environment variable and prompt that user_pin in
// token_cmds.cpp passes to read_secret.
const option_spec pin{"--pin", "PIN", "the user PIN (else $HALVESTA_PIN, else a prompt)"};
// Matches so_pin in token_cmds.cpp: --so-pin, then HALVESTA_SO_PIN, then a prompt.
const option_spec so_pin{"--so-pin", "PIN", "the SO PIN (else $HALVESTA_SO_PIN, else a prompt)"};
// Matches new_pin in token_cmds.cpp. A prompted value is asked for twice there, but a value from
// the option or the environment is not.
const option_spec new_pin{"--new-pin", "PIN",
                          "the new user PIN (else $HALVESTA_NEW_PIN, else a prompt)"};
// Shared by several cert commands so that they spell and describe the option the same way.
const option_spec container{"--container", "NAME", "the container"};
// The metavariable field lists the accepted words; how they are parsed lies with the cert
// handlers.
const option_spec spec{"--spec", "exchange|signature", "the container half (default exchange)"};
// Offered to show, export and delete alongside --container, as the other way to name a
// certificate.
const option_spec standalone{"--standalone", "N", "a stand-alone certificate, by its number"};
// Used by both register and unregister, so one prefix links the two.
const option_spec provider{"--provider", "NAME", "the store's name prefix (default Halvesta)"};

// Each entry holds noun, verb, positional name, positional count, options, handler and help. The
// count is what lets a handler such as token_set_label read positionals[0] without checking it
// first. An option whose metavariable is nullptr, such as --so or --yes, is a flag that the
// handlers test with args.has rather than read with args.get. The --pin and --so-pin options of
// change-pin feed the old PIN, and --new-pin feeds the new one, for either kind of PIN.
const std::vector<command> table = {
    {"token", "list", "", 0, {}, token_list, "List the tokens present: index, serial, label."},
    {"token", "info", "", 0, {}, token_info,
     "Show the token: serial, label, maker, model, firmware, memory, PIN limits, user PIN state."},
    {"token", "pin-state", "", 0, {}, token_pin_state,
     "Show the user and SO PINs: tries left, maximum, blocked, still the default."},
    {"token", "change-pin", "", 0,
     {pin, new_pin, {"--so", nullptr, "change the SO PIN (old one from --so-pin; new from --new-pin)"}, so_pin},
     token_change_pin, "Change the user PIN (or with --so the SO PIN)."},
    {"token", "unblock", "", 0, {so_pin, new_pin}, token_unblock,
     "Set a new user PIN with the SO PIN (unblocks a blocked user PIN)."},
    {"token", "set-label", "LABEL", 1, {pin}, token_set_label,
     "Set the token's label (under 32 bytes of UTF-8); needs the user PIN."},
    {"token", "format", "", 0,
     {{"--yes", nullptr, "confirm: every object on the token is deleted"},
      {"--label", "LABEL", "the new label (under 32 bytes)"},
      {"--issuer", "TEXT", "shown as the token's model (default Halvesta)"},
      {"--new-so-pin", "PIN", "the new SO PIN (else $HALVESTA_NEW_SO_PIN, else a prompt)"},
      new_pin,
      {"--user-tries", "N", "user PIN tries, 1-15 (default 10)"},
      {"--so-tries", "N", "SO PIN tries, 1-15 (default 10)"},
      {"--restricted", "yes|no|keep", "refuse RSA-1024 keys (default keep)"}},
     token_format_cmd, "Format the token: new label and PINs, every object deleted."},
    {"token", "challenge", "", 0, {}, token_challenge,
     "Ask the token for a challenge (16 bytes, hexadecimal) for a remote unblock."},
    {"token", "remote-unblock", "", 0,
     {{"--response", "HEX", "the administrator's answer to the challenge (32 hex digits)"},
      new_pin},
     token_remote_unblock, "Set a new user PIN with the administrator's answer to the challenge."},
    {"container", "list", "", 0, {}, container_list,
     "List the containers with each half's key and whether it holds a certificate."},
    {"container", "create", "NAME", 1, {pin}, container_create,
     "Create an empty container (name up to 64 bytes); needs the user PIN."},
    {"container", "delete", "NAME", 1, {pin}, container_delete_cmd,
     "Delete a container with its keys and certificates; needs the user PIN."},
    {"cert", "list", "", 0, {}, cert_list,
     "List the certificates: in container halves, then stand-alone ones."},
    {"cert", "show", "", 0,
     {container, spec, standalone, {"--pem", nullptr, "include the PEM text"}}, cert_show,
     "Show one certificate's subject, issuer, serial, validity and kind."},
    {"cert", "import", "FILE", 1,
     {pin, container, spec, {"--type", "p12|p7b|x509", "the file's kind (default: by its name)"},
      {"--password", "TEXT", "the PKCS #12 password (else $HALVESTA_P12_PASSWORD, else a prompt)"}},
     cert_import,
     "Import a PKCS #12 file (key and certificate, into --container), a PKCS #7 bundle (each "
     "certificate into the container holding its key, else stand-alone) or an X.509 "
     "certificate (into --container, else the container holding its key, else stand-alone)."},
    {"cert", "export", "", 0,
     {container, spec, standalone, {"--out", "FILE", "the file to write"},
      {"--format", "pem|der", "the file's form (default pem)"}},
     cert_export, "Write one certificate to a file."},
    {"cert", "delete", "", 0, {pin, container, spec, standalone}, cert_delete,
     "Delete one certificate (a container half's keys stay); needs the user PIN."},
    {"cert", "register", "", 0, {container, spec, provider}, cert_register,
     "Register a container's certificate (and the module) in the user's certificate store."},
    {"cert", "unregister", "", 0, {provider}, cert_unregister,
     "Remove every certificate registered under the provider from the certificate store."},
    {"cd", "info", "", 0, {}, cd_info, "Show the size of the token's CD area."},
    {"cd", "write", "FILE", 1,
     {pin, {"--first", "N", "the first sector (default 0)"}}, cd_write,
     "Write a disc image (ISO file) to the CD area in 64 KiB pieces, the last one zero-filled "
     "to whole 2048-byte sectors; an image larger than the area is refused before anything is "
     "written. Needs the user PIN."},
    {"cd", "read", "", 0,
     {{"--out", "FILE", "the file to write"}, {"--first", "N", "the first sector (default 0)"},
      {"--sectors", "N", "how many sectors (default: to the end of the area)"}},
     cd_read, "Read sectors of the CD area into a file."},
};

}  // namespace

// The span views the file-scope vector, which lives for the whole program, so callers may keep it.
std::span<const command> commands() { return table; }

}  // namespace halvesta::tool
