#pragma once
// One token (by default: initialised, user PIN "12345678", SO PIN "so-pin-2024", PIN lengths
// 8-32) enumerated into the table, with the actions, the find countdown and the fakes behind
// them. The call log starts empty after the enumeration.

#include "fakes.h"
#include "manager/core/device_controller.h"
#include "manager/core/token_actions.h"
#include "manager/core/token_table.h"

#include <functional>

namespace halvesta::manager::testing {

struct rig {
    fake_token_api api;
    recording_prompter ask;
    map_text_source texts;
    token_table table;
    token_actions actions{api, ask, texts, table};
    device_controller controller{api, table, ask, texts};

    explicit rig(std::function<void(rig&)> before_enumeration = {}) {
        actions.set_provider(QStringLiteral("Halvesta provider"));
        if (before_enumeration) before_enumeration(*this);
        table.set_library_initialised(true);
        table.enumerate(api);
        api.calls.clear();
    }
    fake_token& token() { return api.tokens.front(); }
    void log_in() { table.current()->state = session_state::logged_in; }
};

using rig_step = std::function<void(rig&)>;
using rig_action = std::function<action_outcome(rig&)>;

}  // namespace halvesta::manager::testing

Q_DECLARE_METATYPE(halvesta::manager::testing::rig_step)
Q_DECLARE_METATYPE(halvesta::manager::testing::rig_action)
