// The import dialog's rules (import_form), the import's checks and calls (plan_import), the
// failure messages by code and the worker (import_runner), over a library with certificates in
// memory.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUuid>

#include "manager/core/cert_import.h"
#include "manager/core/cert_import_run.h"
#include "manager/core/import_form.h"
#include "manager/core/token_certs.h"
#include "tests/manager/core/cert_fake.h"

using namespace halvesta::manager;
using namespace halvesta::manager::testing;

// Registering the enum types with the meta-type system lets the data tables put them in columns
// and lets QFETCH read them back, as addColumn requires.
Q_DECLARE_METATYPE(cert_file_kind)
Q_DECLARE_METATYPE(container_choice)

class cert_import_test : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // The expected messages in this file are written as the text keys this source is asked for,
    // such as "K_Cont_Name_Error"; plan_import, already_there_message and import_failure_message
    // all take it to build their texts.
    map_text_source texts;

    // A file of the test folder holding `bytes` (default: its name).
    QString file(const QString& name, const QByteArray& bytes = {}) {
        // With no bytes the file holds its own name, which lets browse_by_kind register a key
        // location under name.toUtf8() and have the form find it by the file's content.
        return write_test_file(dir, name, bytes);
    }

    // A library with containers "alpha" (exchange half holding a certificate) and "beta".
    static void two_containers(cert_token_api& api) {
        api.add_container("alpha");
        api.add_container("beta");
        // Index 0 is the exchange half, the one with key spec 1. With a certificate there,
        // "alpha"/1 counts as taken in the plans rows, while "beta" starts with both halves free.
        api.halves["alpha"][0].cert = "alpha's certificate";
    }

private slots:
    // Only an exact lower-case ".p7b", ".cer" or ".crt" at the very end of the path picks PKCS #7
    // or X.509. Upper or mixed case, no extension, or a suffix on a folder further up all fall
    // back to PKCS #12, and of two suffixes only the last counts, so "a.pfx.cer" is X.509.
    void extensions_compared_exactly_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<cert_file_kind>("kind");
        const std::pair<const char*, cert_file_kind> rows[] = {
            {"id.pfx", cert_file_kind::pkcs12},      {"id.p12", cert_file_kind::pkcs12},
            {"chain.p7b", cert_file_kind::pkcs7},    {"chain.P7B", cert_file_kind::pkcs12},
            {"a.cer", cert_file_kind::x509},         {"a.CER", cert_file_kind::pkcs12},
            {"a.crt", cert_file_kind::x509},         {"a.Crt", cert_file_kind::pkcs12},
            {"noextension", cert_file_kind::pkcs12}, {"/d/x.cer/inner", cert_file_kind::pkcs12},
            {"a.cer.pfx", cert_file_kind::pkcs12},   {"a.pfx.cer", cert_file_kind::x509},
        };
        // The path doubles as the row name, so each path in the table must be unique.
        for (const auto& [path, kind] : rows)
            QTest::newRow(path) << QString::fromUtf8(path) << kind;
    }
    void extensions_compared_exactly() {
        QFETCH(QString, path);
        QFETCH(cert_file_kind, kind);
        QCOMPARE(kind_of_path(path), kind);
    }

    // 38 characters are the braces plus the 36 of a hyphenated UUID (32 hex digits and 4 hyphens).
    // The name must parse as a UUID, be in upper case and differ between two calls.
    void random_names_are_registry_guids() {
        const QString a = random_container_name();
        const QString b = random_container_name();
        QCOMPARE(a.size(), 38);
        QVERIFY(a.startsWith(u'{') && a.endsWith(u'}'));
        QVERIFY(!QUuid::fromString(a).isNull());
        QCOMPARE(a, a.toUpper());
        QVERIFY(a != b);
    }

    // With containers, the list preselects the node's container when it is among them and
    // otherwise the first one. The choice is "existing" only when that container was found, and an
    // unknown name such as "zz" is treated like no node at all.
    void compact_start_and_preselection_data() {
        QTest::addColumn<QStringList>("containers");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<container_choice>("choice");
        QTest::addColumn<QString>("existing");
        QTest::newRow("no containers")
            << QStringList{} << QString() << container_choice::fresh << QString();
        QTest::newRow("node's container")
            << QStringList{"a", "b"} << "b" << container_choice::existing << "b";
        QTest::newRow("no node") << QStringList{"a", "b"} << QString() << container_choice::fresh
                                 << "a";
        QTest::newRow("unknown") << QStringList{"a"} << "zz" << container_choice::fresh << "a";
    }
    void compact_start_and_preselection() {
        QFETCH(QStringList, containers);
        QFETCH(QString, selected);
        QFETCH(container_choice, choice);
        QFETCH(QString, existing);
        cert_token_api api;
        import_form form(api, containers, selected);
        // Before any file is chosen the form is compact, the password field and OK are off, and
        // "none" is not offered, whatever the containers.
        QVERIFY(form.compact());
        QVERIFY(!form.password_enabled());
        QVERIFY(!form.ok_enabled());
        QVERIFY(!form.none_offered());
        QCOMPARE(form.choice(), choice);
        QCOMPARE(form.existing(), existing);
        QCOMPARE(form.existing_offered(), !containers.isEmpty());
        form.choose(container_choice::existing);  // without containers only a new one
        // With containers the existing choice is allowed, so only the empty case has a fixed
        // outcome to check.
        if (containers.isEmpty()) QCOMPARE(form.choice(), container_choice::fresh);
    }

    // Each row names a file, whether its key sits on the token, and what the form should show
    // after browsing to it. The password is on only for PKCS #12, which includes an upper-case
    // "CER". PKCS #7 gets a random 38-character new name. An X.509 file whose key is found gets
    // that key's container and key spec, and one whose key is found nowhere gets "none" offered
    // and chosen.
    void browse_by_kind_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("key_on_token");
        QTest::addColumn<bool>("password");
        QTest::addColumn<bool>("none");
        QTest::addColumn<container_choice>("choice");
        QTest::addColumn<int>("key_spec");
        QTest::addColumn<bool>("ok");
        QTest::newRow("pfx") << "id.pfx" << false << true << false << container_choice::existing
                             << 1 << true;
        QTest::newRow("upper-case CER is PKCS #12")
            << "id.CER" << false << true << false << container_choice::existing << 1 << true;
        QTest::newRow("p7b: random new name")
            << "c.p7b" << false << false << false << container_choice::fresh << 1 << true;
        QTest::newRow("crt, key in beta/2")
            << "k.crt" << true << false << false << container_choice::existing << 2 << true;
        QTest::newRow("crt, key nowhere: none")
            << "n.crt" << false << false << true << container_choice::none << 1 << true;
        QTest::newRow("cer, key nowhere: none")
            << "n.cer" << false << false << true << container_choice::none << 1 << true;
    }
    void browse_by_kind() {
        QFETCH(QString, name);
        QFETCH(bool, key_on_token);
        QFETCH(bool, password);
        QFETCH(bool, none);
        QFETCH(container_choice, choice);
        QFETCH(int, key_spec);
        QFETCH(bool, ok);
        cert_token_api api;
        const QString path = file(name);
        // The key location is keyed by the file's bytes, which here are its name, so the form
        // finds "k.crt" in "beta" with key spec 2.
        if (key_on_token) api.key_places[name.toUtf8()] = {"beta", 2};
        import_form form(api, {"alpha", "beta"}, "alpha");
        form.browse(path);
        QVERIFY(!form.compact());
        QCOMPARE(form.path(), path);
        QCOMPARE(form.password_enabled(), password);
        QCOMPARE(form.none_offered(), none);
        QCOMPARE(form.choice(), choice);
        QCOMPARE(form.key_spec(), key_spec);
        QCOMPARE(form.ok_enabled(), ok);
        // The usage group follows the choice: it is enabled whenever a container, new or existing,
        // will receive the certificate.
        QCOMPARE(form.usage_enabled(), choice != container_choice::none);
        if (key_on_token) QCOMPARE(form.existing(), QStringLiteral("beta"));
        if (kind_of_path(path) == cert_file_kind::pkcs7) QCOMPARE(form.name().size(), 38);
        // take_focus reports the widget to focus, "edtpwd" for the password, only for files that
        // need one.
        QCOMPARE(form.take_focus(), password ? QStringLiteral("edtpwd") : QString());
        // A PKCS #12 file after an X.509 without container: "none" is no longer offered.
        form.browse(file("later.pfx"));
        QVERIFY(!form.none_offered());
        QVERIFY(form.choice() != container_choice::none);
    }

    void big_x509_is_not_looked_up() {
        cert_token_api api;
        // The key location is registered for exactly these 64 KiB, yet the form must not look it
        // up, so the choice stays "none".
        const QByteArray big(64 * 1024, 'x');
        api.key_places[big] = {"alpha", 1};
        import_form form(api, {"alpha"}, "alpha");
        form.browse(file("big.cer", big));
        QCOMPARE(form.choice(), container_choice::none);
        QVERIFY(form.none_offered());
    }

    // From the dropped paths the last one that exists on disk is kept: in "last existing stays"
    // that is "d.p7b", since "missing.pfx" was never written. When none exists the path stays
    // empty and the password stays off; ".cer" turns the password off while ".crt" leaves it on.
    void drops_data() {
        QTest::addColumn<QStringList>("dropped");
        QTest::addColumn<QString>("stays");
        QTest::addColumn<bool>("password");
        QTest::newRow("one pfx") << QStringList{"d.pfx"} << "d.pfx" << true;
        QTest::newRow("cer disables the password") << QStringList{"d.cer"} << "d.cer" << false;
        QTest::newRow("crt does not") << QStringList{"d.crt"} << "d.crt" << true;
        QTest::newRow("last existing stays")
            << QStringList{"d.cer", "d.p7b", "missing.pfx"} << "d.p7b" << true;
        QTest::newRow("none exists") << QStringList{"gone.pfx"} << QString() << false;
    }
    void drops() {
        QFETCH(QStringList, dropped);
        QFETCH(QString, stays);
        QFETCH(bool, password);
        for (const char* name : {"d.pfx", "d.cer", "d.crt", "d.p7b"})
            file(QString::fromLatin1(name));
        QStringList paths;
        for (const QString& name : dropped) paths << dir.filePath(name);
        // Each row runs with and without a container, because OK depends on there being an
        // existing container to import into. Without one the choice is a new container with an
        // empty name.
        for (const bool with_containers : {false, true}) {
            cert_token_api api;
            import_form form(api, with_containers ? QStringList{"alpha"} : QStringList{},
                             with_containers ? "alpha" : "");
            // Unlike browse, a drop leaves the container choice untouched, which the comparison
            // after it relies on.
            const container_choice before = form.choice();
            form.drop(paths);
            QCOMPARE(form.path(), stays.isEmpty() ? QString() : dir.filePath(stays));
            QCOMPARE(form.password_enabled(), password);
            QCOMPARE(form.take_focus(), password ? QStringLiteral("edtpwd") : QString());
            // The container and usage groups are as they were; OK with an existing container.
            QVERIFY(form.compact());
            QCOMPARE(form.choice(), before);
            QCOMPARE(form.ok_enabled(), !stays.isEmpty() && with_containers);
        }
    }

    void radio_rules_and_name() {
        cert_token_api api;
        import_form form(api, {"alpha"}, "alpha");
        form.browse(file("r.crt"));  // key nowhere: none offered and chosen
        QCOMPARE(form.choice(), container_choice::none);
        // With "none" chosen the usage, name and list controls are all off, while OK is on.
        QVERIFY(!form.usage_enabled() && !form.name_enabled() && !form.list_enabled());
        QVERIFY(form.ok_enabled());
        form.choose(container_choice::fresh);
        QVERIFY(form.name_enabled() && !form.list_enabled() && form.usage_enabled());
        // Choosing a new container turns on the name field and the usage group; OK waits for a
        // name.
        QVERIFY(!form.ok_enabled());  // the name is empty
        form.set_name(QString(50, u'n'));
        // A 50-character name is cut to 40.
        QCOMPARE(form.name().size(), 40);
        QVERIFY(form.ok_enabled());
        form.random_name();
        QCOMPARE(form.name().size(), 38);
        form.choose(container_choice::existing);
        QVERIFY(form.list_enabled() && !form.name_enabled() && form.ok_enabled());
        form.set_key_spec(7);
        // An out-of-range key spec such as 7 falls back to 1, while 2 is kept.
        QCOMPARE(form.key_spec(), 1);
        form.set_key_spec(2);
        QCOMPARE(form.key_spec(), 2);
        // The length text appears only when the first argument is true; otherwise it is empty.
        QCOMPARE(import_form::password_length_text(true, 7), QStringLiteral("7"));
        QCOMPARE(import_form::password_length_text(false, 7), QString());
    }

    // accept checks in a fixed order, so each row stops at the first check that fails. The file
    // must exist, then a PKCS #12 file must open with the password, then it must hold a
    // certificate, and only then is a blank new name refused. A wrong password and a file that is
    // no PKCS #12 give the same message and focus the password. "wrong password" also has a blank
    // new name and still gets the password message, which pins that order.
    void ok_checks_in_order_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("fresh_blank");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("focus");
        QTest::newRow("file gone") << "gone.pfx"
                                   << "pw" << false << "I_SelectCert" << QString();
        QTest::newRow("wrong password") << "id.pfx"
                                        << "bad" << true << "I_CertPINError"
                                        << "edtpwd";
        QTest::newRow("not a PKCS #12") << "junk.pfx"
                                        << "pw" << false << "I_CertPINError"
                                        << "edtpwd";
        QTest::newRow("PKCS #12, no certificate")
            << "empty.pfx"
            << "pw" << false << "I_CertFileError" << QString();
        QTest::newRow("p7b not one") << "junk.p7b"
                                     << "" << false << "I_CertPINError" << QString();
        QTest::newRow("p7b empty") << "empty.p7b"
                                   << "" << false << "I_CertFileError" << QString();
        QTest::newRow("blank new name") << "id.pfx"
                                        << "pw" << true << "K_Cont_NullName"
                                        << "edtContname";
        QTest::newRow("accepted") << "id.pfx"
                                  << "pw" << false << QString() << QString();
        QTest::newRow("x509 is not parsed") << "x.cer"
                                            << "" << false << QString() << QString();
    }
    void ok_checks_in_order() {
        QFETCH(QString, name);
        QFETCH(QString, password);
        QFETCH(bool, fresh_blank);
        QFETCH(QString, message);
        QFETCH(QString, focus);
        cert_token_api api;
        for (const char* n : {"id.pfx", "junk.pfx", "empty.pfx", "junk.p7b", "empty.p7b", "x.cer"})
            file(n);
        // id.pfx opens with "pw" and holds two certificates, so an accepted import counts 2.
        // empty.pfx and empty.p7b open but hold none, and the junk files have no entry at all.
        api.files[dir.filePath("id.pfx").toStdString()] = {"pw", {{ee_der}, {ca_der, 2}}};
        api.files[dir.filePath("empty.pfx").toStdString()] = {"pw", {}};
        api.files[dir.filePath("empty.p7b").toStdString()] = {"", {}};
        import_form form(api, {"alpha"}, "alpha");
        form.browse(dir.filePath(name));
        if (fresh_blank) {
            form.choose(container_choice::fresh);
            form.set_name(QStringLiteral("   "));
        }
        // Drains the focus request that browse left, so the next take_focus sees only what accept
        // asked for.
        form.take_focus();
        import_request request;
        QCOMPARE(form.accept(password, request), message);
        QCOMPARE(form.take_focus(), focus);
        // The request is checked only when accept succeeded.
        if (!message.isEmpty()) return;
        QCOMPARE(request.path, dir.filePath(name));
        const bool x509 = name.endsWith(".cer");
        QCOMPARE(request.kind, x509 ? cert_file_kind::x509 : cert_file_kind::pkcs12);
        // An X.509 file counts as one certificate without being opened, while id.pfx counts the
        // two it holds.
        QCOMPARE(request.count, x509 ? 1 : 2);
        QCOMPARE(api.calls_named("parse").size(),
                 0);  // the fake logs no parse; the fake's files do
    }

    // Edge case: a new container named like an existing one is refused before any
    // library call.
    void taken_name_refused_before_any_call() {
        cert_token_api api;
        two_containers(api);
        import_request request;
        request.kind = cert_file_kind::pkcs12;
        request.count = 1;
        request.choice = container_choice::fresh;
        request.container = QStringLiteral("beta");
        // Clearing the log after two_containers means the empty comparisons below see only what
        // plan_import called.
        api.calls.clear();
        const import_plan plan = plan_import(api, 0, {"alpha", "beta"}, request, texts);
        QCOMPARE(plan.refusal, QStringLiteral("K_Cont_Name_Error"));
        QVERIFY(plan.steps.empty());
        QCOMPARE(api.calls, QStringList{});
        QCOMPARE(api.imports, QStringList{});
    }

    // Each row gives the file's kind, the kinds of its certificates in file order (0 end entity, 1
    // root, anything else CA, as mapped below), and whether all of them are imported. It then
    // gives the target and either a refusal or the expected steps, written as "kind container
    // key-spec #number".
    void plans_data() {
        QTest::addColumn<cert_file_kind>("kind");
        QTest::addColumn<QList<int>>("kinds");  // of the file's certificates
        QTest::addColumn<bool>("all");
        QTest::addColumn<container_choice>("choice");
        QTest::addColumn<QString>("container");
        QTest::addColumn<int>("key_spec");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QStringList>("steps");
        // Chain certificates go to containers named from their own bytes and kind, so the expected
        // steps compute those names the same way.
        const QString ca = chain_container_name(ca_der, HMGR_CERT_CA);
        const QString root = chain_container_name(root_der, HMGR_CERT_ROOT);
        QTest::newRow("p12 single, new")
            << cert_file_kind::pkcs12 << QList<int>{0} << false << container_choice::fresh << "new"
            << 1 << QString() << QStringList{"pkcs12 new 1 #0"};
        QTest::newRow("p12 into a taken exchange half")
            << cert_file_kind::pkcs12 << QList<int>{0} << false << container_choice::existing
            << "alpha" << 1 << "K_spec_mode1" << QStringList{};
        QTest::newRow("p12 into a taken signature half")
            << cert_file_kind::pkcs12 << QList<int>{0} << false << container_choice::existing
            << "beta" << 2 << "K_spec_mode2" << QStringList{};
        QTest::newRow("p12 into beta's free half")
            << cert_file_kind::pkcs12 << QList<int>{0} << false << container_choice::existing
            << "beta" << 1 << QString() << QStringList{"pkcs12 beta 1 #0"};
        QTest::newRow("p12 chain, end-entity only")
            << cert_file_kind::pkcs12 << QList<int>{0, 2, 1} << false << container_choice::fresh
            << "new" << 1 << QString() << QStringList{"pkcs12 new 1 #0"};
        // With "all", the CA and root go to their own chain containers with key spec 2 and keep
        // their positions in the file as numbers: kinds {0, 2, 1} give the end entity #0, the CA
        // #1 and the root #2.
        QTest::newRow("p12 chain, all")
            << cert_file_kind::pkcs12 << QList<int>{0, 2, 1} << true << container_choice::fresh
            << "new" << 1 << QString()
            << QStringList{"pkcs12 new 1 #0", "pkcs12 " + ca + " 2 #1", "pkcs12 " + root + " 2 #2"};
        // Without an end entity and without "all", a PKCS #7 chain is refused as a file error;
        // with "all" each certificate goes to its chain container.
        QTest::newRow("p7b chain without end-entity, not all")
            << cert_file_kind::pkcs7 << QList<int>{2, 1} << false << container_choice::fresh << "n"
            << 1 << "I_CertFileError" << QStringList{};
        QTest::newRow("p7b chain, all")
            << cert_file_kind::pkcs7 << QList<int>{2, 1} << true << container_choice::fresh << "n"
            << 1 << QString() << QStringList{"p7b " + ca + " 2 #0", "p7b " + root + " 2 #1"};
        // A PKCS #7 file with a single root goes to the chosen container and key spec rather than
        // to a chain container.
        QTest::newRow("p7b single root: the chosen container")
            << cert_file_kind::pkcs7 << QList<int>{1} << false << container_choice::fresh << "n"
            << 2 << QString() << QStringList{"p7b n 2 #0"};
        // With "none" the step has an empty container, hence the two spaces; with a container the
        // step becomes the "x509c" kind.
        QTest::newRow("x509 none")
            << cert_file_kind::x509 << QList<int>{} << false << container_choice::none << QString()
            << 1 << QString() << QStringList{"x509  1 #0"};
        QTest::newRow("x509 into beta")
            << cert_file_kind::x509 << QList<int>{} << false << container_choice::existing << "beta"
            << 1 << QString() << QStringList{"x509c beta 1 #0"};
    }
    void plans() {
        QFETCH(cert_file_kind, kind);
        QFETCH(QList<int>, kinds);
        QFETCH(bool, all);
        QFETCH(container_choice, choice);
        QFETCH(QString, container);
        QFETCH(int, key_spec);
        QFETCH(QString, refusal);
        QFETCH(QStringList, steps);
        cert_token_api api;
        two_containers(api);
        // Beta's signature half is taken too, so "beta"/2 is refused while "beta"/1 stays free.
        api.halves["beta"][1].cert = "beta's signature certificate";
        fake_file f;
        for (int k : kinds) f.certs.push_back({k == 0 ? ee_der : k == 1 ? root_der : ca_der, k});
        api.files["f"] = f;
        int count = 0;
        // Parsing the fake file fills count with its number of certificates; X.509 requests use 1
        // instead.
        QCOMPARE(api.pkcs12_file_parse("f", "", &count), 0);
        import_request request{
            "f", kind, kind == cert_file_kind::x509 ? 1 : count, all, choice, container, key_spec};
        const import_plan plan = plan_import(api, 0, {"alpha", "beta"}, request, texts);
        QCOMPARE(plan.refusal, refusal);
        QStringList got;
        // Indexed by the step kind's integer value, so this order must match the order of that
        // enum's values.
        const char* names[] = {"pkcs12", "x509", "x509c", "p7b"};
        for (const import_step& s : plan.steps)
            got << QStringLiteral("%1 %2 %3 #%4")
                       .arg(QLatin1String(names[int(s.what)]), s.container)
                       .arg(s.key_spec)
                       .arg(s.number);
        QCOMPARE(got, steps);
        // Planning only reads, so no import reaches the library.
        QCOMPARE(api.imports, QStringList{});  // planning writes nothing
    }

    // The same file twice: each certificate already on the token is found and named.
    void same_file_twice_refused() {
        // Runs both with and without "all": the first import runs every planned step, then a
        // second plan of the same file into "second" must find what is already there.
        for (const bool all : {false, true}) {
            cert_token_api api;
            api.files["id.pfx"] = {"pw", {{ee_der, 0}, {ca_der, 2}, {root_der, 1}}};
            int count = 0;
            QCOMPARE(api.pkcs12_file_parse("id.pfx", "pw", &count), 0);
            import_request request{
                "id.pfx", cert_file_kind::pkcs12, count, all, container_choice::fresh, "first", 1};
            // No containers exist yet, so the name list is empty.
            const import_plan first = plan_import(api, 0, {}, request, texts);
            QVERIFY(first.refusal.isEmpty());
            for (const import_step& step : first.steps) QCOMPARE(run_import_step(api, 0, step), 0);
            // With "all", the end entity, CA and root each get a container, three in total;
            // otherwise only "first" exists.
            QCOMPARE(api.tokens[0].containers.size(), all ? 3u : 1u);
            request.container = QStringLiteral("second");
            const QStringList names = container_names(api, 0);
            const import_plan again = plan_import(api, 0, names, request, texts);
            // The refusal names the container and key spec that hold the certificate already
            // imported: the end entity in "first", key spec 1.
            QCOMPARE(again.refusal, already_there_message(texts, "first", 1));
            QVERIFY(again.steps.empty());
            // Only the chain, the end-entity certificate left out: its CA is found in its own
            // container.
            if (!all) continue;
            // Clearing the end entity's certificate from "first" leaves only the chain on the
            // token, so the next refusal names the CA's chain container with key spec 2.
            api.halves["first"][0].cert.clear();
            const import_plan chain = plan_import(api, 0, container_names(api, 0), request, texts);
            QCOMPARE(chain.refusal,
                     already_there_message(texts, chain_container_name(ca_der, HMGR_CERT_CA), 2));
        }
        // The message puts the import error, the container name after "K_Cont_Name: " and the key
        // spec text on lines of their own.
        QCOMPARE(already_there_message(texts, "c", 2),
                 QStringLiteral("K_Import_Error\nK_Cont_Name: c\nK_spec_mode2"));
    }

    void older_library_without_bytes() {
        cert_token_api api;
        // With without_file_bytes set, "all" still yields only the end entity's step, and the plan
        // is not refused.
        api.without_file_bytes = true;
        api.files["id.pfx"] = {"pw", {{ee_der, 0}, {ca_der, 2}}};
        int count = 0;
        QCOMPARE(api.pkcs12_file_parse("id.pfx", "pw", &count), 0);
        const import_plan plan = plan_import(
            api, 0, {},
            {"id.pfx", cert_file_kind::pkcs12, count, true, container_choice::fresh, "c", 1},
            texts);
        QVERIFY(plan.refusal.isEmpty());
        QCOMPARE(plan.steps.size(), 1u);  // the CA has no name to go under
    }

    // The names depend only on their inputs: the same bytes and kind give the same name, and a
    // prefix tells CA from root. The root name is its 5-character "ROOT-" prefix plus 16 more
    // characters, and different bytes under the same kind give different names.
    void chain_names_are_stable() {
        QCOMPARE(chain_container_name(ca_der, HMGR_CERT_CA),
                 chain_container_name(ca_der, HMGR_CERT_CA));
        QVERIFY(chain_container_name(ca_der, HMGR_CERT_CA).startsWith("CA-"));
        QVERIFY(chain_container_name(root_der, HMGR_CERT_ROOT).startsWith("ROOT-"));
        QCOMPARE(chain_container_name(root_der, HMGR_CERT_ROOT).size(), 5 + 16);
        QVERIFY(chain_container_name(root_der, 1) != chain_container_name(ca_der, 1));
    }

    // Codes 3 and 0x0A000030 both give the out-of-space message, 100 the container limit and 27377
    // a key of its own. Any other code becomes the import error followed by the code as eight
    // upper-case hex digits, so 1013 shows as 0x000003F5, and -2, taken as a 32-bit unsigned
    // value, as 0xFFFFFFFE. For X.509 most codes, even unrelated ones such as 1017, give the
    // missing-key message; a full token keeps the out-of-space one, and a removed token falls back
    // to the code.
    void failure_messages_by_code_data() {
        QTest::addColumn<cert_file_kind>("kind");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        const auto k = cert_file_kind::pkcs12;
        QTest::newRow("3") << k << 3 << "K_OutSpace_Error";
        QTest::newRow("0x0A000030") << k << 0x0A000030 << "K_OutSpace_Error";
        QTest::newRow("100") << k << 100 << "P_ContMaxCount";
        QTest::newRow("27377") << k << 27377 << "P_UNservices";
        QTest::newRow("other") << k << 1013 << "K_Import_ErrorK_ErrorCODE_Str  0x000003F5";
        QTest::newRow("key exists") << cert_file_kind::pkcs7 << HMGR_E_KEY_EXISTS
                                    << "K_Import_ErrorK_ErrorCODE_Str  0x00000401";
        QTest::newRow("negative") << k << -2 << "K_Import_ErrorK_ErrorCODE_Str  0xFFFFFFFE";
        QTest::newRow("x509 no key")
            << cert_file_kind::x509 << HMGR_E_NO_KEY << "I_ImportCer_Nullkey";
        QTest::newRow("x509 other") << cert_file_kind::x509 << 1017 << "I_ImportCer_Nullkey";
        QTest::newRow("x509 full token") << cert_file_kind::x509 << 3 << "K_OutSpace_Error";
        QTest::newRow("x509 token pulled") << cert_file_kind::x509 << HMGR_E_TOKEN_REMOVED
                                           << "K_Import_ErrorK_ErrorCODE_Str  0x000003EF";
    }
    void failure_messages_by_code() {
        QFETCH(cert_file_kind, kind);
        QFETCH(int, code);
        QFETCH(QString, message);
        QCOMPARE(import_failure_message(texts, kind, code), message);
    }

    // hold keeps the fake's import call waiting until release. That way the runner can be seen
    // busy, a second start refused, and progress arriving while a call is still in flight.
    void runner_one_call_at_a_time_off_the_interface_thread() {
        cert_token_api api;
        api.files["id.pfx"] = {"pw", {{ee_der, 0}, {ca_der, 2}, {root_der, 1}}};
        int count = 0;
        QCOMPARE(api.pkcs12_file_parse("id.pfx", "pw", &count), 0);
        import_runner runner(api);
        QSignalSpy progress(&runner, &import_runner::progress);
        QSignalSpy finished(&runner, &import_runner::finished);
        std::vector<import_step> steps(3);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            steps[i].container = QStringLiteral("c%1").arg(i);
            steps[i].number = static_cast<int>(i);
        }
        api.hold();
        QVERIFY(runner.start(0, steps, cert_file_kind::pkcs12));
        QVERIFY(runner.busy());
        QVERIFY(!runner.start(0, steps, cert_file_kind::pkcs12));  // one at a time
        // The interface thread's loop runs while the call waits on the worker.
        QTRY_VERIFY(api.waiting());
        // Progress reaches 0, 5 and 10 before finished, which cannot come while the call is held.
        QTRY_VERIFY(progress.size() >= 3);
        QCOMPARE(progress.at(0).at(0).toInt(), 0);
        QCOMPARE(progress.at(1).at(0).toInt(), 5);
        QCOMPARE(progress.at(2).at(0).toInt(), 10);
        QVERIFY(finished.isEmpty());
        api.release();
        QTRY_COMPARE(finished.size(), 1);
        // In the expected arguments finished carries the result, -1 when no step failed, and the
        // number of steps done. The three steps were imported in order, each with its own
        // container and number.
        QCOMPARE(finished.at(0), (QVariantList{0, -1, 3}));
        QCOMPARE(api.imports,
                 (QStringList{"pkcs12(0,c0,1,#0)", "pkcs12(0,c1,1,#1)", "pkcs12(0,c2,1,#2)"}));
        QCOMPARE(progress.last().at(0).toInt(), int(import_runner::maximum));
        QVERIFY(!runner.busy());

        // The first failure stops; the step size of other files is 3.
        api.imports.clear();
        // The second import returns HMGR_NO_SPACE, so finished reports that code, the failing
        // step's index 1 and one step done, and the third step is never tried.
        api.import_results = {0, HMGR_NO_SPACE};
        progress.clear();
        api.hold();
        QVERIFY(runner.start(0, steps, cert_file_kind::pkcs7));
        QTRY_VERIFY(progress.size() >= 2);
        // For PKCS #7 the second progress value is 3 instead of 5.
        QCOMPARE(progress.at(1).at(0).toInt(), 3);
        api.release();
        QTRY_COMPARE(finished.size(), 2);
        QCOMPARE(finished.at(1), (QVariantList{HMGR_NO_SPACE, 1, 1}));
        QCOMPARE(api.imports.size(), 2);
        // An empty step list is refused outright.
        QVERIFY(!runner.start(0, {}, cert_file_kind::pkcs7));  // nothing to do
    }

    // The runner goes out of scope while its call is held, and a separate thread releases the call
    // after 50 ms. The import counted after the scope shows that the destructor let the call
    // finish.
    void runner_destroyed_mid_call_waits_for_it() {
        cert_token_api api;
        api.files["id.pfx"] = {"pw", {{ee_der, 0}}};
        int count = 0;
        api.pkcs12_file_parse("id.pfx", "pw", &count);
        {
            import_runner runner(api);
            api.hold();
            QVERIFY(runner.start(0, {import_step{}}, cert_file_kind::pkcs12));
            QTRY_VERIFY(api.waiting());
            // QThread::create runs the lambda on a new thread, so the release can happen while the
            // test thread is blocked in ~import_runner.
            QThread* releaser = QThread::create([&] {
                QThread::msleep(50);
                api.release();
            });
            releaser->start();
            // ~import_runner waits for the call.
            QObject::connect(releaser, &QThread::finished, releaser, &QObject::deleteLater);
        }
        QCOMPARE(api.imports.size(), 1);
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(cert_import_test)
#include "test_cert_import.moc"
