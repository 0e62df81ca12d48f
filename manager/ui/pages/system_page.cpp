/*
 * Shows the system information list and runs its slow fill and its download bar. show_rows fills
 * the list at once; show_rows_slowly queues rows in pending_ and lets the single-shot pause_ timer
 * call next_row, which adds one row and rearms the timer until the queue runs out. set_downloading
 * finishes any slow fill and turns PBSystem into the download bar that show_download feeds. shown_
 * always mirrors what the list holds.
 */
#include "manager/ui/pages/system_page.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

#include "manager/lang/text_source.h"
#include "manager/ui/pages/widgets.h"

namespace halvesta::manager {

namespace {
constexpr int longest_pause_ms = 100;
}

system_page::system_page()
    : LVSystemInfo(value_list("LVSystemInfo")),
      AcMore(action_button("AcMore", "btn_More")),
      AcSave(action_button("AcSave", "btn_Save")),
      AcUpdate(action_button("AcUpdate", "U_CheckVersion")),
      PBSystem(named(new QProgressBar, "PBSystem")) {
    named(this, "pageSystem");
    AcUpdate->setVisible(false);
    PBSystem->setVisible(false);
    // Single-shot, so each row schedules the next one itself, and the chain stops as soon as
    // nothing remains.
    pause_.setSingleShot(true);
    connect(&pause_, &QTimer::timeout, this, [this] { next_row(); });
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(PBSystem, 1);
    buttons->addStretch();
    buttons->addWidget(AcUpdate);
    buttons->addWidget(AcMore);
    buttons->addWidget(AcSave);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(LVSystemInfo);
    layout->addLayout(buttons);
}

void system_page::apply_texts(const text_source& texts) {
    set_list_header(LVSystemInfo, texts.text(u"CheckSys_Form_lv_Item1"),
                    texts.text(u"CheckSys_Form_lv_Item2"));
}

void system_page::add_row(const list_row& row) {
    auto* item = new QTreeWidgetItem({row.name, row.value});
    item->setToolTip(1, row.value);  // long paths are elided in the column
    // Status 0 gets the apply icon; any other value gets the critical icon.
    item->setIcon(0, style()->standardIcon(row.status == 0 ? QStyle::SP_DialogApplyButton
                                                           : QStyle::SP_MessageBoxCritical));
    LVSystemInfo->addTopLevelItem(item);
    // Rows are recorded as they are added, so rows() reports a partly filled slow list exactly as
    // far as it got.
    shown_.push_back(row);
}

void system_page::show_rows(const QList<list_row>& rows) {
    pause_.stop();
    pending_.clear();
    next_ = 0;
    // After an immediate fill the bar stays only while a download runs, and "More" stays locked
    // for the same case.
    PBSystem->setVisible(downloading_);
    AcMore->setEnabled(!downloading_);
    AcSave->setEnabled(true);
    LVSystemInfo->clear();
    shown_.clear();
    for (const list_row& row : rows) add_row(row);
}

void system_page::show_rows_slowly(const QList<list_row>& rows) {
    // Showing an empty list first stops any earlier fill and clears the list before the new queue
    // starts.
    show_rows({});
    pending_ = rows;
    PBSystem->setRange(0, static_cast<int>(rows.size()));
    PBSystem->setValue(0);
    PBSystem->setVisible(true);
    AcMore->setEnabled(false);
    AcSave->setEnabled(false);
    // bounded(101) yields a pause of 0 to 100 ms inclusive.
    pause_.start(QRandomGenerator::global()->bounded(longest_pause_ms + 1));
}

void system_page::next_row() {
    // The guard keeps a call with an empty queue harmless; with no rows the bar's range is 0..0,
    // the first timeout adds nothing, and the page returns to idle.
    if (next_ < pending_.size()) add_row(pending_[next_++]);
    PBSystem->setValue(static_cast<int>(next_));
    if (next_ < pending_.size()) {
        pause_.start(QRandomGenerator::global()->bounded(longest_pause_ms + 1));
        return;
    }
    PBSystem->setVisible(false);
    AcMore->setEnabled(true);
    AcSave->setEnabled(true);
}

void system_page::set_downloading(bool on) {
    // Starting a download completes a slow fill at once, without pauses, so the bar can be reused
    // for the download.
    if (on && filling()) {
        pause_.stop();
        while (next_ < pending_.size()) add_row(pending_[next_++]);
    }
    downloading_ = on;
    // A 0..0 range shows a busy bar until show_download knows the size.
    PBSystem->setRange(0, 0);
    PBSystem->setValue(0);
    PBSystem->setVisible(on);
    AcMore->setEnabled(!on);
    AcSave->setEnabled(true);
}

void system_page::show_download(qint64 bytes, qint64 total) {
    constexpr qint64 most = std::numeric_limits<int>::max();
    // Bytes are shown in KB, capped at the largest int; a total of 0 or less keeps the busy bar.
    // E.g. 5,242,880 of 10,485,760 bytes gives a range of 0..10240 and a value of 5120.
    PBSystem->setRange(0, total > 0 ? static_cast<int>(std::min(total / 1024, most)) : 0);
    PBSystem->setValue(static_cast<int>(std::min(bytes / 1024, most)));
}

}  // namespace halvesta::manager
