/*
 * Declares one handler per subcommand, each with the handler signature from cli.h so the command
 * table can point at it; each fills the value it is given and throws usage_error or failure. Also
 * declares helpers shared across the handler files: user_pin yields the PIN as a secret for login,
 * hex renders n bytes, and container_names, defined with the container commands, also serves the
 * certificate commands.
 */
#pragma once
// The subcommands' handlers, in files by noun (token_cmds.cpp, container_cmds.cpp,
// cert_cmds.cpp, cd_cmds.cpp).
#include "tools/halvesta-tool/cli.h"
#include "tools/halvesta-tool/secret.h"

#include <string>
#include <vector>

namespace halvesta::tool {

void token_list(const arguments&, value&);
void token_info(const arguments&, value&);
void token_pin_state(const arguments&, value&);
void token_change_pin(const arguments&, value&);
void token_unblock(const arguments&, value&);
void token_set_label(const arguments&, value&);
void token_format_cmd(const arguments&, value&);
void token_challenge(const arguments&, value&);
void token_remote_unblock(const arguments&, value&);

void container_list(const arguments&, value&);
void container_create(const arguments&, value&);
void container_delete_cmd(const arguments&, value&);

void cert_list(const arguments&, value&);
void cert_show(const arguments&, value&);
void cert_import(const arguments&, value&);
void cert_export(const arguments&, value&);
void cert_delete(const arguments&, value&);
void cert_register(const arguments&, value&);
void cert_unregister(const arguments&, value&);

void cd_info(const arguments&, value&);
void cd_write(const arguments&, value&);
void cd_read(const arguments&, value&);

// Shared by the handlers: PIN sources, a hexadecimal form of bytes, the container names.
secret user_pin(const arguments& args);
std::string hex(const unsigned char* data, size_t n);
std::vector<std::string> container_names(int idx);

}  // namespace halvesta::tool
