/*
 * Builds the remote-unblock page: the challenge field with the request button beside it, the
 * response field, the new user PIN twice, and the unlock button below.
 */
#include "manager/ui/pages/remote_page.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "manager/ui/pages/widgets.h"

namespace halvesta::manager {

remote_page::remote_page()
    : edtChallenge(text_edit("edtChallenge", 32)),
      edtResponse(text_edit("edtResponse", 64)),
      edtRemoteUPin1(pin_edit("edtRemoteUPin1")),
      edtRemoteUPin2(pin_edit("edtRemoteUPin2")),
      AcRequest(action_button("AcRequest", "P_Request")),
      AcRemoteUnlock(action_button("AcRemoteUnlock", "P_Unlock")) {
    named(this, "pageRemote");
    // The challenge is filled only by code; the user can still select and copy it. It holds at
    // most 32 characters, and the response at most 64.
    edtChallenge->setReadOnly(true);
    auto* form = new QFormLayout;
    auto* challenge_row = new QHBoxLayout;
    challenge_row->addWidget(edtChallenge, 1);
    challenge_row->addWidget(AcRequest);
    auto* challenge_label = named(new QLabel, "lblChallenge");
    caption_field(challenge_label, "P_Gen", edtChallenge);
    form->addRow(challenge_label, challenge_row);
    add_row(form, "lblResponse", "P_Resporse", edtResponse);
    add_row(form, "lblRemoteUPin1", "UPINSet_Form_NewPIN1", edtRemoteUPin1);
    add_row(form, "lblRemoteUPin2", "UPINSet_Form_NewPIN2", edtRemoteUPin2);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(AcRemoteUnlock, 0, Qt::AlignRight);
    layout->addStretch();
}

}  // namespace halvesta::manager
