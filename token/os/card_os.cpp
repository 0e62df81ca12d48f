/*
 * Runs the card's command loop around a persistent state p_, which is saved to an optional image
 * store, and a volatile state v_ that holds the secure channel and the PIN grants. process powers
 * the card on if needed and hands each APDU to run. run checks the class, looks up the command,
 * unwraps secure messaging or parses the plain APDU, and calls the handler through a card_context.
 * It then bounds the answer, saves any change, and rolls back to the last image if a save failed.
 * process finally wraps the answer with the channel keys that were in force when the command
 * arrived.
 */
#include "token/os/card_os.h"

#include "protocol/sm.h"
#include "token/os/commands.h"
#include "token/os/dispatch.h"
#include "token/os/factory.h"

namespace halvesta::token {

using protocol::cla_sm_bit;

struct card_os::outcome {
    reply r;
    std::optional<protocol::channel_keys> wrap_with;
};

card_os::card_os(persistent_state initial, std::optional<image_store> store)
    : p_(std::move(initial)), store_(std::move(store)) {}

card_os::card_os(persistent_state initial, std::optional<image_store> store,
                 volatile_state powered_in)
    : p_(std::move(initial)), v_(std::move(powered_in)), store_(std::move(store)), powered_(true) {}

std::vector<uint8_t> card_os::atr() const {
    return {std::begin(token_atr), std::end(token_atr)};
}

void card_os::clear_volatile() {
    v_ = volatile_state{};
}

// A second power_on while already on keeps the volatile state, and with it an open channel. reset
// always clears it.
void card_os::power_on() {
    if (!powered_) clear_volatile();
    powered_ = true;
}

void card_os::power_off() {
    clear_volatile();
    powered_ = false;
}

void card_os::reset() {
    clear_volatile();
    powered_ = true;
}

// A card with no store counts every save as done. A failure is remembered in save_failed_ for run,
// which also covers saves the handler makes through card_context.
bool card_os::save() {
    if (!store_) return true;
    if (store_->save(p_)) return true;
    save_failed_ = true;
    return false;
}

card_os::outcome card_os::run(std::span<const uint8_t> apdu) {
    if (apdu.size() < 4) return {fail(sw::wrong_length), {}};
    const uint8_t cla = apdu[0];
    const uint8_t ins = apdu[1];
    if (!class_known(cla)) return {fail(sw::cla_not_supported), {}};
    const bool secure = (cla & cla_sm_bit) != 0;
    // The SM bit is removed before the lookup, so one table entry serves both the plain and the
    // protected form of a command.
    const command_entry* entry = find_command(static_cast<uint8_t>(cla & ~cla_sm_bit), ins);
    if (!entry) return {fail(ins_known(ins) ? sw::cla_not_supported : sw::ins_not_supported), {}};

    std::optional<protocol::command_apdu> cmd;
    std::optional<protocol::channel_keys> keys;
    if (secure) {
        if (entry->sm == sm_rule::never) return {fail(sw::cla_not_supported), {}};
        if (!v_.channel) return {fail(sw::sm_error), {}};
        // The keys are copied before the handler runs, so the answer is wrapped with them even if
        // the handler replaces or closes the channel.
        keys = v_.channel;
        auto plain = protocol::unwrap_command(apdu, *keys);
        if (!plain) {
            // A forged or damaged protected command ends the channel.
            v_.channel.reset();
            return {
                fail(plain.err() == protocol::error::bad_format ? sw::wrong_length : sw::sm_error),
                {}};
        }
        cmd = std::move(*plain);
    } else {
        cmd = protocol::parse_command_apdu(apdu);
        if (!cmd) return {fail(sw::wrong_length), {}};
        if (entry->sm == sm_rule::always) return {fail(sw::security_status), {}};
    }

    card_context ctx{p_, v_, secure, false, [this] { return save(); }};
    reply r = entry->fn(ctx, *cmd);
    if (r.status != sw::ok) r.data.clear();
    // This check runs after error answers have lost their data, so only a successful answer that
    // is too long becomes wrong_length.
    if (r.data.size() > answer_limit(*cmd)) r = fail(sw::wrong_length);
    if (ctx.changed && !save_failed_) save();
    // save_failed_ is set only when a store exists. If the last image cannot be read back, broken_
    // makes every later APDU answer no_memory.
    if (save_failed_) {
        // Not acknowledged: go back to the last image written.
        save_failed_ = false;
        std::string why;
        auto previous = store_ ? store_->load(&why) : std::nullopt;
        if (previous)
            p_ = std::move(*previous);
        else
            broken_ = true;
        r = fail(sw::no_memory);
    }
    return {std::move(r), keys};
}

std::vector<uint8_t> card_os::process(std::span<const uint8_t> apdu) {
    // Powering on here clears the volatile state, so nothing from before the power-off survives.
    if (!powered_) power_on();  // an APDU while off counts as a power-on
    if (broken_) return protocol::join_response({}, sw::no_memory);
    outcome o = run(apdu);
    if (o.wrap_with) {
        auto wrapped = protocol::wrap_answer(o.r.data, o.r.status, *o.wrap_with);
        if (wrapped) return std::move(*wrapped);
        return protocol::join_response({}, sw::sm_error);
    }
    return protocol::join_response(o.r.data, o.r.status);
}

std::unique_ptr<card_os> open_card(const card_config& config, std::string* why) {
    if (config.cd_sectors > max_cd_sectors) {
        if (why) *why = "CD area larger than " + std::to_string(max_cd_sectors) + " sectors";
        return nullptr;
    }
    const auto fresh = [&] {
        persistent_state p = config.blank ? blank_state() : factory_state();
        p.cd_size = config.cd_sectors;
        return p;
    };
    if (config.image_path.empty()) return std::make_unique<card_os>(fresh(), std::nullopt);
    image_store store(config.image_path);
    // An image that is present is loaded whatever blank says. A missing image is first written
    // from fresh(), so the file exists before the card answers anything.
    const auto presence = store.look(why);
    if (presence == image_store::presence::unusable) return nullptr;
    if (presence == image_store::presence::present) {
        auto p = store.load(why);
        if (!p) return nullptr;
        return std::make_unique<card_os>(std::move(*p), std::move(store));
    }
    persistent_state p = fresh();
    if (!store.save(p)) {
        if (why) *why = "cannot write token image " + config.image_path;
        return nullptr;
    }
    return std::make_unique<card_os>(std::move(p), std::move(store));
}

}  // namespace halvesta::token
