// What the challenge-size and notifier scenarios set up around the library, over the platform
// md-host runs on (one source file each, chosen by CMake): the registry the library reads, the
// user's certificate store its watcher cleans, and the token pulled by tools/vtoken.
#pragma once

#include <string>

namespace halvesta::mdhost {

// The registry value ChallengeSize of the card's key, given in .reg notation ("dword:00000020",
// "hex:0c"); null removes it. Linux writes a private registry file and points the library at
// it; Windows writes the system registry. False when it could not be set.
bool set_challenge_size(const char* value);
// Removes what set_challenge_size made.
void clear_challenge_size();

// Points the library's watcher and this process at a certificate store of the run's own
// (Linux: a fresh NSS folder; Windows: the user's store of the run's private Wine prefix).
// Returns a description for the log, empty when it failed.
std::string use_private_cert_store();
void end_private_cert_store();

// Pulls token `index` through tools/vtoken ($VTOKEN) and returns once `reader` shows no card;
// false when that failed.
bool remove_token(int index, const std::string& reader);

}  // namespace halvesta::mdhost
