// The certificate page's model over the fake library: the tree as the token's containers,
// certificates and keys make it (K_Null_cont, ROOT/CA, RSA/ECC keys, stand-alone certificates,
// the key-spec rule), the enabling rules, and the actions with their messages (export writes the
// certificate's exact bytes, a refused deletion logs out, failures show their codes, the busy
// state never outlives the token's work), and the viewer's texts.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "cert_fake.h"
#include "manager/core/cert_actions.h"
#include "manager/core/cert_rules.h"
#include "manager/core/cert_text.h"
#include "manager/core/cert_tree.h"
#include "manager/core/fields.h"

using namespace halvesta::manager;
using namespace halvesta::manager::testing;

namespace {

// Bundles the fake library, a prompter that records every question, the texts and the token table,
// and wires session and actions from them. Members are constructed in declaration order, so
// session and actions must stay below the members they take.
struct cert_rig {
    cert_token_api api;
    recording_prompter ask;
    map_text_source texts;
    token_table table;
    token_actions session{api, ask, texts, table};
    cert_actions actions{api, ask, texts, table, session};
    // An empty answer stands for a cancelled save dialog.
    QString chosen_file;  // the save dialog's answer

    cert_rig() {
        session.set_provider(QStringLiteral("Halvesta provider"));
        // Each file question is logged as "file:" plus the suggested name, which the export test
        // checks, and is answered with chosen_file.
        actions.set_file_question([this](const QString& suggested) {
            ask.log << QStringLiteral("file:") + suggested;
            return chosen_file;
        });
        // Busy changes go to the same log, so tests can check where busy starts and ends relative
        // to the questions.
        actions.set_busy([this](bool on) { ask.log << (on ? "busy:on" : "busy:off"); });
    }
    // Enumerated, the first token current and logged in; the call log empty.
    void ready() {
        table.set_library_initialised(true);
        table.enumerate(api);
        table.current()->state = session_state::logged_in;
        api.calls.clear();
    }
    void container(const std::string& name, std::array<fake_half, 2> halves) {
        // Containers join the first token in the order added, which the tree keeps; halves[0] is
        // the exchange half and halves[1] the signature half.
        api.tokens.front().containers.push_back(name);
        api.halves[name] = std::move(halves);
    }
};

using rig_setup = std::function<void(cert_rig&)>;

// The tree as lines: two spaces per level, the text, "/spec" where a key spec is set, "#n" for a
// stand-alone certificate's number.
void describe(const cert_node& node, int level, QStringList& out) {
    // For example, a subject at level 2 with key spec 1 becomes "    CN=alice /1", and a
    // stand-alone root numbered 0 becomes "CN=root(ROOT) #0". A key spec of 0 and a negative
    // number add nothing.
    QString line = QString(level * 2, u' ') + node.text;
    if (node.key_spec != 0) line += QStringLiteral(" /%1").arg(node.key_spec);
    if (node.number >= 0) line += QStringLiteral(" #%1").arg(node.number);
    out << line;
    for (const cert_node& child : node.children) describe(child, level + 1, out);
}

QStringList lines(const cert_tree& tree) {
    QStringList out;
    for (const cert_node& node : tree.roots) describe(node, 0, out);
    return out;
}

// A subject is the level-2 node at index 0 under a certificate; key_spec selects the half whose
// certificate is meant.
cert_selection subject_of(const QString& container, int key_spec) {
    cert_selection s;
    s.kind = cert_node_kind::subject;
    s.level = 2;
    s.index = 0;
    s.container = container;
    s.key_spec = key_spec;
    return s;
}

cert_selection container_node(const QString& name) {
    cert_selection s;
    s.kind = cert_node_kind::container;
    s.level = 0;
    s.container = name;
    return s;
}

// number is what reaches the library: delete_success turns standalone_node(1, 2) into
// "token_delete_cert(0,1)".
cert_selection standalone_node(int number, int index) {
    cert_selection s;
    s.kind = cert_node_kind::standalone;
    s.level = 0;
    s.index = index;
    s.number = number;
    return s;
}

// A self-signed P-256 certificate for "CN=Viewer Test", DER.
QByteArray real_certificate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    // The version field counts from zero, so 2 makes an X.509 v3 certificate.
    X509_set_version(cert, 2);
    // certificate_as_text looks for this serial in decimal.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 4660);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Viewer Test"), -1, -1, 0);
    // Issuer and subject are the same name, and the key signs its own certificate, so the
    // certificate is self-signed.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the DER buffer itself, which is why it is released
    // with OPENSSL_free after copying.
    const int length = i2d_X509(cert, &der);
    QByteArray out(reinterpret_cast<const char*>(der), length);
    OPENSSL_free(der);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace

// Lets the data tables carry setup lambdas in a column.
Q_DECLARE_METATYPE(rig_setup)

class certs_test : public QObject {
    Q_OBJECT

private slots:
    // ---- The tree --------------------------------------------------------------------------

    void tree_building_data() {
        // Each row sets up containers and stand-alone certificates, then gives the expected tree
        // lines and stand-alone count. Text keys show up as they are, joined to names and labels,
        // for example "aliceK_Cont".
        QTest::addColumn<rig_setup>("setup");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("standalone");
        // Key sizes and algorithms show in the key nodes as "(RSA2048)" or "(ECC256)".
        const fake_key rsa{2048, HMGR_KEY_RSA};
        const fake_key ecc{256, HMGR_KEY_ECC};
        // With nothing on the token, the tree holds only the K_Null_cont placeholder.
        QTest::newRow("nothing: K_Null_cont alone")
            << rig_setup([](cert_rig&) {}) << QStringList{"K_Null_cont"} << 0;
        QTest::newRow("exchange end entity with both RSA keys")
            << rig_setup([=](cert_rig& r) {
                   r.container("alice", {fake_half{fake_cert("CN=alice"), rsa, rsa}, {}});
               })
            << QStringList{"aliceK_Cont", "  K_Cert_mode1 /1", "    CN=alice /1",
                           "    K_RSA_Pub(RSA2048) /1", "    K_RSA_Pri(RSA2048) /1"}
            << 0;
        // Only the keys present get nodes, so an ECC public key alone gives no private-key line; a
        // signature certificate marks its nodes with key spec 2.
        QTest::newRow("signature root alone, ECC public key only: key spec 2")
            << rig_setup([=](cert_rig& r) {
                   r.container("bob",
                               {fake_half{}, {fake_cert("CN=bob", HMGR_CERT_ROOT), ecc, {}}});
               })
            << QStringList{"bobK_Cont", "  K_Cert_mode2(ROOT) /2", "    CN=bob /2",
                           "    K_RSA_Pub(ECC256) /2"}
            << 0;
        // The exchange half comes before the signature half. Each certificate node names a CA or
        // ROOT kind in brackets, while an end entity gets no bracket.
        QTest::newRow("both halves: exchange CA first, then signature")
            << rig_setup([=](cert_rig& r) {
                   r.container("carol", {fake_half{fake_cert("CN=ca", HMGR_CERT_CA), {}, {}},
                                         fake_half{fake_cert("CN=carol"), ecc, ecc}});
               })
            << QStringList{"carolK_Cont",
                           "  K_Cert_mode1(CA) /1",
                           "    CN=ca /1",
                           "  K_Cert_mode2 /2",
                           "    CN=carol /2",
                           "    K_RSA_Pub(ECC256) /2",
                           "    K_RSA_Pri(ECC256) /2"}
            << 0;
        // Keys without a certificate are not shown; the container node stays, with no children.
        QTest::newRow("a container without certificates, keys not shown")
            << rig_setup([=](cert_rig& r) {
                   r.container("empty", {fake_half{{}, rsa, rsa}, {}});
               })
            << QStringList{"emptyK_Cont"} << 0;
        // Stand-alone certificates sit at the top level after the containers, numbered in library
        // order, and the placeholder is left out once there is any node.
        QTest::newRow("stand-alone certificates only, after no container")
            << rig_setup([](cert_rig& r) {
                   r.api.standalone = {fake_cert("CN=root", HMGR_CERT_ROOT),
                                       fake_cert("CN=ca", HMGR_CERT_CA), fake_cert("CN=leaf")};
               })
            << QStringList{"CN=root(ROOT) #0", "CN=ca(CA) #1", "CN=leaf #2"} << 3;
        // Library order, not alphabetical: "z" comes before "a".
        QTest::newRow("containers in the library's order, then stand-alone")
            << rig_setup([=](cert_rig& r) {
                   r.container("z", {fake_half{fake_cert("CN=z"), {}, {}}, {}});
                   r.container("a", {});
                   r.api.standalone = {fake_cert("CN=s", HMGR_CERT_ROOT)};
               })
            << QStringList{"zK_Cont", "  K_Cert_mode1 /1", "    CN=z /1", "aK_Cont",
                           "CN=s(ROOT) #0"}
            << 1;
        // A stand-alone certificate that cannot be read keeps its node with empty text, and the
        // next one keeps number 1.
        QTest::newRow("an unreadable stand-alone certificate keeps its node")
            << rig_setup([](cert_rig& r) {
                   r.api.standalone = {"garbage", fake_cert("CN=b")};
               })
            << QStringList{" #0", "CN=b #1"} << 2;
        // Both list calls fail with a removed token, and the tree is built as if both lists were
        // empty.
        QTest::newRow("a list that cannot be read: as empty") << rig_setup([](cert_rig& r) {
            r.container("hidden", {fake_half{fake_cert("CN=h"), {}, {}}, {}});
            r.api.script["container_load_all"] = {HMGR_E_TOKEN_REMOVED};
            r.api.script["token_find_standalone_certs"] = {HMGR_E_TOKEN_REMOVED};
        }) << QStringList{"K_Null_cont"} << 0;
        // A negative stand-alone count gives no stand-alone nodes.
        QTest::newRow("a negative stand-alone count: none")
            << rig_setup([](cert_rig& r) { r.api.claimed_standalone = -5; })
            << QStringList{"K_Null_cont"} << 0;
    }
    void tree_building() {
        QFETCH(rig_setup, setup);
        QFETCH(QStringList, expected);
        QFETCH(int, standalone);
        cert_rig r;
        r.ready();
        setup(r);
        const cert_tree tree = build_cert_tree(r.api, 0, r.texts);
        QCOMPARE(lines(tree), expected);
        QCOMPARE(tree.standalone_count, standalone);
    }

    // A count no token can hold is bounded; the certificates it names do not exist.
    void standalone_count_is_bounded() {
        cert_rig r;
        r.ready();
        r.api.claimed_standalone = 1 << 30;
        const cert_tree tree = build_cert_tree(r.api, 0, r.texts);
        // A claim of 1 << 30 is cut to 1024 nodes numbered 0 to 1023. Since no such certificates
        // exist, the last node has empty text.
        QCOMPARE(tree.standalone_count, 1024);
        QCOMPARE(tree.roots.size(), std::size_t(1024));
        QCOMPARE(tree.roots.back().number, 1023);
        QCOMPARE(tree.roots.back().text, QString());
    }

    void tree_texts_from_the_language() {
        cert_rig r;
        r.ready();
        // Texts come from the source when it has them: "K_Cont" becomes "(container)" after the
        // name, and a key whose algorithm value is 0 is labelled RSA.
        r.texts.texts[QStringLiteral("K_Cont")] = QStringLiteral("(container)");
        r.texts.texts[QStringLiteral("K_Cert_mode1")] = QStringLiteral("Exchange certificate");
        r.texts.texts[QStringLiteral("K_RSA_Pri")] = QStringLiteral("Private key");
        r.container("c1", {fake_half{fake_cert("CN=x"), {}, fake_key{3072, 0}}, {}});
        QCOMPARE(lines(build_cert_tree(r.api, 0, r.texts)),
                 (QStringList{"c1(container)", "  Exchange certificate /1", "    CN=x /1",
                              "    Private key(RSA3072) /1"}));
    }

    // container_flags holds the exchange and signature flags, and position is the certificate's
    // place among the container's certificates. The first takes spec 1 when the exchange half
    // exists and 2 otherwise, the second is the signature half's 2, and with neither the spec is
    // 0.
    void key_spec_rule_data() {
        QTest::addColumn<int>("exchange");
        QTest::addColumn<int>("signature");
        QTest::addColumn<int>("position");
        QTest::addColumn<int>("expected");
        QTest::newRow("exchange only, first") << 1 << 0 << 0 << 1;
        QTest::newRow("signature only, first") << 0 << 2 << 0 << 2;
        QTest::newRow("both, first") << 1 << 2 << 0 << 1;
        QTest::newRow("both, second") << 1 << 2 << 1 << 2;
        QTest::newRow("neither") << 0 << 0 << 0 << 0;
    }
    void key_spec_rule() {
        QFETCH(int, exchange);
        QFETCH(int, signature);
        QFETCH(int, position);
        QFETCH(int, expected);
        QCOMPARE(certificate_key_spec(container_flags{exchange, signature}, position), expected);
    }

    // ---- Enabling ----------------------------------------------------------------------------

    void enabling_rules_data() {
        // The columns are: logged in, stand-alone certificates present, and the selected node's
        // kind, level and index, then the enabled buttons in the order of the comment below.
        // Register and unregister follow either flag, while import follows the login alone.
        QTest::addColumn<bool>("logged_in");
        QTest::addColumn<bool>("standalone");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("enabled");
        const int none = -1;
        const auto k = [](cert_node_kind kind) { return static_cast<int>(kind); };
        using K = cert_node_kind;
        // list output delete-cert delete-container register unregister import
        QTest::newRow("L, nothing selected")
            << true << false << k(K::empty) << none << 0 << "reg unreg import";
        QTest::newRow("neither L nor S") << false << false << k(K::empty) << none << 0 << "";
        QTest::newRow("S only, nothing selected")
            << false << true << k(K::empty) << none << 0 << "reg unreg";
        // A container can be deleted as a whole only when logged in; with stand-alone certificates
        // alone, just the certificate delete is on.
        QTest::newRow("L, container")
            << true << false << k(K::container) << 0 << 0 << "delcert del reg unreg import";
        QTest::newRow("S, container, not logged in")
            << false << true << k(K::container) << 0 << 1 << "delcert reg unreg";
        QTest::newRow("L, certificate node (level 1)")
            << true << false << k(K::certificate) << 1 << 0 << "reg unreg import";
        // Reading, exporting and deleting a container's certificate need the subject node and a
        // login; the certificate node above it and the key nodes give none of them.
        QTest::newRow("L, subject (level 2, index 0)")
            << true << false << k(K::subject) << 2 << 0 << "list output delcert reg unreg import";
        QTest::newRow("S, subject, not logged in")
            << false << true << k(K::subject) << 2 << 0 << "reg unreg";
        QTest::newRow("L, public key (level 2, index 1)")
            << true << false << k(K::public_key) << 2 << 1 << "reg unreg import";
        QTest::newRow("L, private key (level 2, index 2)")
            << true << true << k(K::private_key) << 2 << 2 << "reg unreg import";
        // A stand-alone certificate can be read, exported and deleted without logging in.
        QTest::newRow("S, stand-alone")
            << false << true << k(K::standalone) << 0 << 0 << "list output delcert reg unreg";
        QTest::newRow("L and S, stand-alone")
            << true << true << k(K::standalone) << 0 << 2 << "list output delcert reg unreg import";
        QTest::newRow("L and S, container: nothing of its own to show")
            << true << true << k(K::container) << 0 << 0 << "delcert del reg unreg import";
        // The K_Null_cont placeholder has the empty kind at level 0 and allows no deletion.
        QTest::newRow("L, K_Null_cont: nothing to delete")
            << true << false << k(K::empty) << 0 << 0 << "reg unreg import";
    }
    void enabling_rules() {
        QFETCH(bool, logged_in);
        QFETCH(bool, standalone);
        QFETCH(int, kind);
        QFETCH(int, level);
        QFETCH(int, index);
        QFETCH(QString, enabled);
        cert_selection node;
        node.kind = static_cast<cert_node_kind>(kind);
        node.level = level;
        node.index = index;
        const cert_buttons b = cert_buttons_for(logged_in, standalone, node);
        QStringList on;
        if (b.list) on << "list";
        if (b.output) on << "output";
        if (b.delete_cert) on << "delcert";
        if (b.delete_container) on << "del";
        if (b.register_certs) on << "reg";
        if (b.unregister_certs) on << "unreg";
        if (b.import) on << "import";
        QCOMPARE(on.join(u' '), enabled);
    }

    // ---- Reading and export ------------------------------------------------------------------

    void export_writes_the_exact_bytes_data() {
        // Each row gives where the certificate lives, the file name the dialog returns, and the
        // name that must be written; a name with no suffix gets ".cer", and one with another
        // suffix keeps it.
        QTest::addColumn<bool>("standalone");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("written");
        QTest::newRow("container certificate, 1000 bytes") << false << "out.cer"
                                                           << "out.cer";
        QTest::newRow("stand-alone, no suffix: .cer added") << true << "plain"
                                                            << "plain.cer";
        QTest::newRow("another suffix kept") << false << "x.der"
                                             << "x.der";
    }
    void export_writes_the_exact_bytes() {
        QFETCH(bool, standalone);
        QFETCH(QString, answer);
        QFETCH(QString, written);
        QTemporaryDir dir;
        cert_rig r;
        // Built to be 1000 bytes long, the size the written file must have.
        const std::string der = fake_cert("CN=Export Me", HMGR_CERT_END_ENTITY, 1000);
        r.container("c", {fake_half{standalone ? std::string() : der, {}, {}}, {}});
        // The first stand-alone certificate is unrelated, so the export must pick number 1.
        if (standalone) r.api.standalone = {fake_cert("CN=other"), der};
        r.ready();
        const QString target = dir.filePath(written);
        // Removes any earlier file, so the open below can only succeed on what this export wrote.
        QFile::remove(target);
        r.chosen_file = dir.filePath(answer);
        const action_outcome out =
            r.actions.output(standalone ? standalone_node(1, 2) : subject_of("c", 1));
        QVERIFY(out.done);
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QCOMPARE(bytes.size(), 1000);
        QCOMPARE(bytes, QByteArray::fromStdString(der));
        QCOMPARE(r.ask.informs(), QStringList{"OutPut_OK"});
        // The dialog is offered the subject's common name plus ".cer".
        QVERIFY(r.ask.log.contains("file:Export Me.cer"));  // the suggested name
        // Only the target is left in the folder, with no partial or temporary file.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{written});  // no leftovers
    }

    void export_failures_data() {
        // In each row the export fails: reading the certificate fails, the dialog is cancelled, or
        // the chosen folder does not exist; a cancel says nothing.
        QTest::addColumn<rig_setup>("setup");
        QTest::addColumn<QString>("answer");  // relative to a temporary folder; "" cancels
        QTest::addColumn<QStringList>("informs");
        QTest::newRow("certificate cannot be read") << rig_setup([](cert_rig& r) {
            r.api.script["container_get_cert"] = {HMGR_E_TOKEN_REMOVED};
        }) << "a.cer" << QStringList{"K_GetKeyCert_Error"};
        QTest::newRow("cancelled: nothing said, nothing written")
            << rig_setup([](cert_rig&) {}) << "" << QStringList{};
        QTest::newRow("a folder that does not exist")
            << rig_setup([](cert_rig&) {}) << "missing/a.cer"
            << QStringList{"S_Save_No\n@missing/a.cer"};
    }
    void export_failures() {
        QFETCH(rig_setup, setup);
        QFETCH(QString, answer);
        QFETCH(QStringList, informs);
        QTemporaryDir dir;
        cert_rig r;
        r.container("c", {fake_half{fake_cert("CN=c"), {}, {}}, {}});
        r.ready();
        setup(r);
        r.chosen_file = answer.isEmpty() ? QString() : dir.filePath(answer);
        const action_outcome out = r.actions.output(subject_of("c", 1));
        QVERIFY(!out.done);
        // "@" stands for the temporary folder, so the expected message holds the full path that
        // could not be saved.
        informs.replaceInStrings(QStringLiteral("@"), dir.path() + u'/');
        QCOMPARE(r.ask.informs(), informs);
        // Nothing is written and no folder is created, not even "missing".
        QVERIFY(
            QDir(dir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
    }

    void list_reads_the_selected_certificate() {
        cert_rig r;
        r.container("c", {fake_half{}, fake_half{fake_cert("CN=sig"), {}, {}}});
        r.api.standalone = {fake_cert("CN=alone", HMGR_CERT_ROOT)};
        r.ready();
        // subject_of("c", 2) reads the signature half's certificate, and the stand-alone node
        // numbered 0 reads the root along with its kind.
        const std::optional<token_cert> sig = r.actions.certificate(subject_of("c", 2));
        QVERIFY(sig);
        QCOMPARE(sig->der, QByteArray::fromStdString(fake_cert("CN=sig")));
        const std::optional<token_cert> alone = r.actions.certificate(standalone_node(0, 1));
        QVERIFY(alone);
        QCOMPARE(alone->info.kind, HMGR_CERT_ROOT);
        QCOMPARE(r.ask.informs(), QStringList());
        // The wrong half, or a node that is no certificate: the read fails and says so.
        QVERIFY(!r.actions.certificate(subject_of("c", 1)));
        QVERIFY(!r.actions.certificate(container_node("c")));
        QCOMPARE(r.ask.informs(), (QStringList{"K_GetKeyCert_Error", "K_GetKeyCert_Error"}));
    }

    // ---- Deleting ------------------------------------------------------------------------------

    void delete_container_refused_without_login_logs_out() {
        // A deletion refused with HMGR_NOT_PERMITTED, after the yes/no question, is answered by a
        // message, a logout and a jump to the login page.
        cert_rig r;
        r.container("c", {fake_half{fake_cert("CN=c"), {}, {}}, {}});
        r.ready();
        r.api.script["container_delete"] = {HMGR_NOT_PERMITTED};
        const action_outcome out = r.actions.delete_certificate(container_node("c"));
        QCOMPARE(r.ask.log.filter(QRegularExpression("^(ask|inform):")),
                 (QStringList{"ask:K_DEL_YES_NO", "inform:P_Power_null"}));
        QCOMPARE(r.api.calls,
                 (QStringList{"container_delete(0,c)", "container_delete", "token_logout(0)"}));
        QVERIFY(!r.table.current()->logged_in());
        QCOMPARE(out.show_page, int(pages::login));
        QVERIFY(!out.done);
    }

    void delete_failure_shows_its_code_data() {
        // Other codes show "K_DEL_Error" with the code as eight upper-case hex digits, while
        // HMGR_NOT_PERMITTED instead logs out with P_Power_null. In every row nothing is done,
        // nothing is reloaded and the certificate store is left alone.
        QTest::addColumn<int>("which");  // 0 container, 1 container certificate, 2 stand-alone
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("container, token pulled")
            << 0 << HMGR_E_TOKEN_REMOVED << "K_DEL_ErrorK_ErrorCODE_Str = 0x000003EF";
        QTest::newRow("certificate, library failure")
            << 1 << HMGR_E_FAILED << "K_DEL_ErrorK_ErrorCODE_Str = 0x000003E9";
        QTest::newRow("stand-alone, large code")
            << 2 << 0x0A000030 << "K_DEL_ErrorK_ErrorCODE_Str = 0x0A000030";
        QTest::newRow("certificate refused: log out") << 1 << HMGR_NOT_PERMITTED << "P_Power_null";
        QTest::newRow("stand-alone refused: log out") << 2 << HMGR_NOT_PERMITTED << "P_Power_null";
    }
    void delete_failure_shows_its_code() {
        QFETCH(int, which);
        QFETCH(int, code);
        QFETCH(QString, message);
        cert_rig r;
        r.container("c", {fake_half{fake_cert("CN=c"), {}, {}}, {}});
        r.api.standalone = {fake_cert("CN=s")};
        r.ready();
        // Both arrays are indexed by which, so each scripted failure hits the call its node makes.
        const char* calls[] = {"container_delete", "container_delete_cert", "token_delete_cert"};
        r.api.script[calls[which]] = {code};
        const cert_selection nodes[] = {container_node("c"), subject_of("c", 1),
                                        standalone_node(0, 1)};
        const action_outcome out = r.actions.delete_certificate(nodes[which]);
        QCOMPARE(r.ask.informs(), QStringList{message});
        QVERIFY(!out.done);
        QVERIFY(!out.reload_certificates);
        QVERIFY(r.api.calls_named("remove_all_certs_from_store").isEmpty());  // store untouched
        // Only a refusal ends the login.
        QCOMPARE(r.table.current()->logged_in(), code != HMGR_NOT_PERMITTED);
    }

    void delete_success_data() {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("call");
        QTest::newRow("container") << 0 << "container_delete(0,c)";
        QTest::newRow("certificate of the signature half") << 1 << "container_delete_cert(0,c,2)";
        QTest::newRow("stand-alone") << 2 << "token_delete_cert(0,1)";
    }
    void delete_success() {
        QFETCH(int, which);
        QFETCH(QString, call);
        cert_rig r;
        // A second token must have its certificates registered again after the deletion too.
        r.api.tokens.push_back(fake_token{});  // a second token: registered again too
        r.api.tokens.back().serial = "SECOND";
        r.container("c",
                    {fake_half{fake_cert("CN=x"), {}, {}}, fake_half{fake_cert("CN=c"), {}, {}}});
        r.api.standalone = {fake_cert("CN=s0"), fake_cert("CN=s1", HMGR_CERT_CA)};
        r.ready();
        // subject_of("c", 2) deletes the signature half's certificate, giving key spec 2 in the
        // call, and standalone_node(1, 2) deletes number 1.
        const cert_selection nodes[] = {container_node("c"), subject_of("c", 2),
                                        standalone_node(1, 2)};
        const action_outcome out = r.actions.delete_certificate(nodes[which]);
        QVERIFY(out.done);
        QVERIFY(out.reload_certificates);
        QCOMPARE(r.ask.informs(), QStringList());
        QCOMPARE(r.api.calls.first(), call);
        // Removal from the store uses the provider name set in the rig.
        QCOMPARE(r.api.removed_provider, std::string("Halvesta provider"));
        // Removal from the store first, then every token's certificates registered again.
        const qsizetype removed = r.api.calls.indexOf("remove_all_certs_from_store");
        QVERIFY(removed > 0);
        QVERIFY(r.api.calls.indexOf("container_load_all(0)") > removed);
        QVERIFY(r.api.calls.indexOf("container_load_all(1)") > removed);
        // The busy state covers the token's work and ends before anything else.
        QCOMPARE(r.ask.log.filter("busy:"),
                 (QStringList{"busy:on", "busy:off", "busy:on", "busy:off"}));
        // The question comes first and busy ends last, with two on/off pairs between them.
        QCOMPARE(r.ask.log.first(), QStringLiteral("ask:K_DEL_YES_NO"));
        QCOMPARE(r.ask.log.last(), QStringLiteral("busy:off"));
    }

    void delete_declined_does_nothing() {
        cert_rig r;
        r.container("c", {fake_half{fake_cert("CN=c"), {}, {}}, {}});
        r.ready();
        // Both questions are answered no, so neither deletion calls the library.
        r.ask.yes_no_answers = {false, false};
        QVERIFY(!r.actions.delete_certificate(container_node("c")).done);
        QVERIFY(!r.actions.delete_certificate(subject_of("c", 1)).done);
        QCOMPARE(r.api.calls, QStringList());
        QCOMPARE(r.ask.log, (QStringList{"ask:K_DEL_YES_NO", "ask:K_DEL_YES_NO"}));
    }

    void no_token_no_action() {
        cert_rig r;
        // With no token enumerated, each of the four actions reports K_Find_Error once and calls
        // nothing.
        r.api.tokens.clear();
        r.table.enumerate(r.api);
        r.api.calls.clear();
        QVERIFY(!r.actions.delete_certificate(container_node("c")).done);
        QVERIFY(!r.actions.output(subject_of("c", 1)).done);
        QVERIFY(!r.actions.register_token_certs().done);
        QVERIFY(!r.actions.refresh().done);
        QCOMPARE(r.ask.informs(), QStringList(4, QStringLiteral("K_Find_Error")));
        QCOMPARE(r.api.calls, QStringList());
    }

    // ---- Registering, refreshing
    // -----------------------------------------------------------------

    void register_and_unregister_data() {
        // Each row gives a setup, whether to unregister, the expected messages and the store calls
        // in order. Registering adds the end entity under the provider with key spec 1 and the
        // chain certificates with store_add_root.
        QTest::addColumn<rig_setup>("setup");
        QTest::addColumn<bool>("unregister");
        QTest::addColumn<QStringList>("informs");
        QTest::addColumn<QStringList>("store_calls");
        QTest::newRow("register: end entity under the provider, CA as a trusted CA")
            << rig_setup([](cert_rig&) {}) << false << QStringList{"Change_Yes"}
            << QStringList{"store_add(c,Halvesta provider,1)", "store_add_root(2)",
                           "store_add_root(1)"};
        // When the second store call fails, the code shown is 20000 plus the library's code in
        // eight upper-case hex digits, and registering stops there.
        QTest::newRow("register fails on the signature half: its code + 20000")
            << rig_setup([](cert_rig& r) {
                   r.api.script["helper_add_root_cert_to_store"] = {HMGR_E_STORE};
               })
            << false
            << QStringList{"Change_NoK_ErrorCODE_Str = 0x" +
                           QString::number(20000 + HMGR_E_STORE, 16)
                               .toUpper()
                               .rightJustified(8, u'0')}
            << QStringList{"store_add(c,Halvesta provider,1)", "store_add_root(2)"};
        QTest::newRow("unregister")
            << rig_setup([](cert_rig&) {}) << true << QStringList{"Change_Yes"}
            << QStringList{"remove_all_certs_from_store"};
        // An unregister failure shows the library's code with no 20000 added, as 0x000003FD.
        QTest::newRow("unregister fails") << rig_setup([](cert_rig& r) {
            r.api.script["remove_all_certs_from_store"] = {HMGR_E_STORE};
        }) << true << QStringList{"Change_NoK_ErrorCODE_Str = 0x000003FD"}
                                          << QStringList{"remove_all_certs_from_store"};
        // Without a provider name, unregistering calls nothing and reports Change_No.
        QTest::newRow("unregister without a provider name removes nothing")
            << rig_setup([](cert_rig& r) { r.session.set_provider(QString()); }) << true
            << QStringList{"Change_No"} << QStringList{};
    }
    void register_and_unregister() {
        QFETCH(rig_setup, setup);
        QFETCH(bool, unregister);
        QFETCH(QStringList, informs);
        QFETCH(QStringList, store_calls);
        cert_rig r;
        r.container("c", {fake_half{fake_cert("CN=c"), {}, {}},
                          fake_half{fake_cert("CN=ca", HMGR_CERT_CA), {}, {}}});
        r.api.standalone = {fake_cert("CN=root", HMGR_CERT_ROOT)};
        r.ready();
        setup(r);
        const action_outcome out =
            unregister ? r.actions.unregister_certs() : r.actions.register_token_certs();
        QCOMPARE(r.ask.informs(), informs);
        // Only Change_Yes counts as done.
        QCOMPARE(out.done, informs == QStringList{"Change_Yes"});
        // Only store and removal calls are compared, in order; the token's own reads are left out.
        QCOMPARE(r.api.calls.filter(QRegularExpression("^(store_|remove_all)")), store_calls);
    }

    // Refresh reloads the token's objects in one call under busy and asks for the certificates to
    // be rebuilt.
    void refresh_reloads_then_rebuilds() {
        cert_rig r;
        r.ready();
        const action_outcome out = r.actions.refresh();
        QVERIFY(out.reload_certificates);
        QCOMPARE(r.api.calls, QStringList{"token_reload_all_objects(0)"});
        QCOMPARE(r.ask.log, (QStringList{"busy:on", "busy:off"}));
    }

    // ---- The viewer's texts ---------------------------------------------------------------------

    void viewer_rows() {
        // Each row is the field's name, its text key or "-" when it has none, and the value; the
        // kind row has no key and shows "CA".
        halvesta_cert_info info{};
        std::strcpy(info.subject, "CN=Alice,O=Quorvex");
        std::strcpy(info.issuer, "CN=Root");
        info.version = 3;
        std::strcpy(info.serial, "1234ABCD");
        std::strcpy(info.valid_from, "2026-1-5");
        std::strcpy(info.valid_to, "2031-12-31");
        info.kind = HMGR_CERT_CA;
        QStringList rows;
        for (const cert_view_row& row : cert_view_rows(info))
            rows << QStringLiteral("%1 %2=%3")
                        .arg(QLatin1String(row.name),
                             row.label_key ? QLatin1String(row.label_key) : QLatin1String("-"),
                             row.value);
        // The start of validity comes out with its month and day padded to two digits.
        QCOMPARE(rows, (QStringList{"certSubject K_Cert_Name=CN=Alice,O=Quorvex",
                                    "certIssuer K_Cert_issure=CN=Root", "certVersion K_Cert_Ver=3",
                                    "certSerial K_Cert_Serial=1234ABCD",
                                    "certValidFrom K_Cert_begin=2026-01-05",
                                    "certValidTo K_Cert_End=2031-12-31", "certKind -=CA"}));
    }

    // validity_date pads the year to four digits and the month and day to two, passes text that is
    // no date through unchanged, and maps empty to empty.
    void validity_dates_data() {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("as given") << QByteArray("2026-12-13") << "2026-12-13";
        QTest::newRow("padded") << QByteArray("999-1-2") << "0999-01-02";
        QTest::newRow("not a date: as it is") << QByteArray("soon") << "soon";
        QTest::newRow("empty") << QByteArray() << "";
        QTest::newRow("unterminated field stays in bounds")
            << QByteArray(16, '7') << QString(16, u'7');
    }
    void validity_dates() {
        QFETCH(QByteArray, in);
        QFETCH(QString, out);
        // Zeroed so that shorter inputs end in a terminator. The 16-byte row fills the field with
        // no terminator at all, so the size argument must keep the read inside it.
        char field[16] = {};
        std::memcpy(field, in.constData(),
                    std::min<std::size_t>(sizeof field, std::size_t(in.size())));
        QCOMPARE(validity_date(field, sizeof field), out);
    }

    void certificate_as_text() {
        const QByteArray der = real_certificate();
        // certificate_text renders one DER certificate as readable text that includes its subject
        // and its serial in decimal.
        const std::optional<QString> text = certificate_text(der);
        QVERIFY(text);
        QVERIFY2(text->contains(QStringLiteral("Subject: CN = Viewer Test")), qPrintable(*text));
        QVERIFY(text->contains(QStringLiteral("Serial Number: 4660")));
        // Anything that is not exactly one certificate has no text (and does not crash).
        QVERIFY(!certificate_text(QByteArray()));
        // A truncated certificate, one trailing byte, text that is no DER and a 70000-byte run of
        // 0x30 bytes all give no text.
        QVERIFY(!certificate_text(der.left(der.size() - 1)));
        QVERIFY(!certificate_text(der + '\0'));
        QVERIFY(!certificate_text(QByteArray("CN=fake|0")));
        QVERIFY(!certificate_text(QByteArray(70000, '\x30')));
    }

    void suggested_names_data() {
        // The file name is the common name wherever it stands, with '/' replaced by '_'. With no
        // common name, a common name of "..", or an empty subject, it is "certificate.cer".
        QTest::addColumn<QByteArray>("subject");
        QTest::addColumn<QString>("name");
        QTest::newRow("common name") << QByteArray("CN=Alice Smith,O=Quorvex") << "Alice Smith.cer";
        QTest::newRow("not first") << QByteArray("O=Q,CN=Bob") << "Bob.cer";
        QTest::newRow("path characters") << QByteArray("CN=../etc/passwd") << ".._etc_passwd.cer";
        QTest::newRow("no common name") << QByteArray("O=Quorvex") << "certificate.cer";
        QTest::newRow("dot dot") << QByteArray("CN=..") << "certificate.cer";
        QTest::newRow("empty") << QByteArray() << "certificate.cer";
    }
    void suggested_names() {
        QFETCH(QByteArray, subject);
        QFETCH(QString, name);
        halvesta_cert_info info{};
        // info is zeroed first, so these short subjects end in a terminator.
        std::memcpy(info.subject, subject.constData(), std::size_t(subject.size()));
        QCOMPARE(suggested_file_name(info), name);
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(certs_test)
#include "test_certs.moc"
