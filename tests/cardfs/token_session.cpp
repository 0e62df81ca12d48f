/*
 * Gives the layout tests a token to talk to: either a card OS object run in this process, reached
 * through an adapter whose exchange calls its process method, or, when through_pcscd finds both
 * environment variables set, a token reached by connecting to a named reader through the device
 * layer. Either way the session owns a recording_device wrapped around the real device, so tests
 * can inspect every command sent. open picks the path, and replug resets the token; on the reader
 * path it also rebinds the same recorder to the new device handle. format_for_test formats any
 * device with the header's PINs and also creates the object index files.
 */
#include "tests/cardfs/token_session.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "cardfs/format.h"
#include "cardfs/objects.h"
#include "device/device_api.h"
#include "token/os/card_os.h"

namespace halvesta::cardfs::testing {
namespace {

constexpr char reader[] = "PylcorTessivar Token 00 00";

// The card OS behind the device interface, in memory.
class card_device final : public device::device_base {
public:
    explicit card_device(token::card_os& card) noexcept : card_(card) {}
    // Runs the command through the card OS synchronously; *length holds the room in answer on
    // entry and the answer size on return.
    uint32_t exchange(std::span<const uint8_t> command, uint8_t* answer, size_t* length) override {
        const auto raw = card_.process(command);
        // An answer larger than the caller's buffer returns 2 without copying and leaves *length
        // as it was.
        if (raw.size() > *length) return 2;
        std::copy(raw.begin(), raw.end(), answer);
        *length = raw.size();
        return 0;
    }

private:
    token::card_os& card_;
};

class in_process final : public token_session {
public:
    // card_ is declared before device_, so it is built first and device_ binds to a live card OS;
    // the recorder is made last, after power_on.
    explicit in_process(bool blank)
        : card_(token::open_card({"", blank}, nullptr)), device_(*card_) {
        card_->power_on();
        recorder_ = std::make_unique<recording_device>(device_);
    }
    bool replug() override {
        card_->power_off();
        card_->power_on();
        return true;
    }

private:
    std::unique_ptr<token::card_os> card_;
    card_device device_;
};

bool vtoken(const char* verb) {
    // Builds a shell command from the quoted tool path, the verb and the token number 1; for
    // example the verb remove gives the tool path in quotes, then remove 1. Success is a zero exit
    // status.
    const std::string command = std::string("\"") + std::getenv("VTOKEN") + "\" " + verb + " 1";
    return std::system(command.c_str()) == 0;
}

class through_pcscd final : public token_session {
public:
    through_pcscd() {
        // On failure device_ stays null and recorder_ is never made, so connected() is false and
        // open returns nullptr instead of a session with no recorder.
        if (device::vexaapi_connect_device(reader, &device_) != 0 || device_ == nullptr) return;
        recorder_ = std::make_unique<recording_device>(*device_);
    }
    ~through_pcscd() override {
        if (device_ != nullptr) device::vexaapi_disconnect_device(device_);
    }
    bool connected() const noexcept { return device_ != nullptr; }
    bool replug() override {
        device::vexaapi_disconnect_device(device_);
        device_ = nullptr;
        // If either step fails, device_ stays null and the session is left without a live device.
        if (!vtoken("remove") || !vtoken("insert")) return false;
        if (device::vexaapi_connect_device(reader, &device_) != 0 || device_ == nullptr)
            return false;
        // The recorder keeps its sent history across the replug and only changes where it
        // forwards.
        recorder_->rebind(*device_);
        return true;
    }

private:
    device::device_base* device_ = nullptr;
};

}  // namespace

size_t recording_device::count(uint8_t ins) const {
    return static_cast<size_t>(std::count_if(
        sent.begin(), sent.end(), [ins](const auto& c) { return c.size() > 1 && c[1] == ins; }));
}

std::vector<std::vector<uint8_t>> recording_device::with_ins(uint8_t ins) const {
    std::vector<std::vector<uint8_t>> out;
    std::copy_if(sent.begin(), sent.end(), std::back_inserter(out),
                 [ins](const auto& c) { return c.size() > 1 && c[1] == ins; });
    return out;
}

bool token_session::through_pcscd() {
    return std::getenv("HALVESTA_CARDFS_PCSCD") != nullptr && std::getenv("VTOKEN") != nullptr;
}

std::unique_ptr<token_session> token_session::open(bool blank) {
    if (!through_pcscd()) return std::make_unique<in_process>(blank);
    // The class keyword is needed because inside token_session the name through_pcscd first finds
    // the static member function.
    auto s = std::make_unique<class through_pcscd>();
    if (!s->connected()) return nullptr;
    return s;
}

uint32_t format_for_test(device::device_base& device, std::string_view card_id_source) {
    format_params p;
    p.texts = {"Quorvex", "Quorvex", "layout test"};
    p.card_id_source = card_id_source;
    p.option = 0;
    p.so_pin = so_pin;
    p.so_tries = 15;
    p.user_pin = user_pin;
    p.user_tries = 10;
    p.cd_option = cd_option_enable;
    return format_token(device, p, create_object_files);
}

}  // namespace halvesta::cardfs::testing
