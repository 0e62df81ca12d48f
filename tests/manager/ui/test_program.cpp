// One manager per user (two instances in one process over a temporary user folder), the
// messages of the local socket, and the program's start-up over a fake library.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include "manager/core/device_controller.h"
#include "manager/ui/main_window.h"
#include "manager/ui/program.h"
#include "manager/ui/single_instance.h"
#include "tests/manager/ui/fakes.h"

using namespace halvesta::manager;
using namespace halvesta::manager::test;

// Each slot makes its own temporary folder and passes it to every single_instance and program it
// builds, so locks and sockets from one slot never meet another's; the program slots install a
// recording prompter only after start() returns, so they catch messages shown later from the event
// loop.
class program_test : public QObject {
    Q_OBJECT

    // The program with a fake library; the test keeps views of both.
    struct started {
        // Owns the program, which in turn owns the fake library once it has been moved in.
        std::unique_ptr<program> run;
        // Points into the fake now owned by run, so it is only usable while run is alive.
        fake_token_api* api;
    };
    // The user and program folders are the same temporary folder, and map_texts starts empty;
    // init_rv is handed to the fake as init_rv before the fake moves into the program.
    static started make_program(const QString& user_folder, std::vector<fake_token> tokens,
                                int init_rv) {
        auto api = std::make_unique<fake_token_api>();
        api->tokens = std::move(tokens);
        api->init_rv = init_rv;
        // Taken before std::move(api) below empties the unique_ptr; afterwards the program is the
        // only owner and this pointer is the only way to reach the fake.
        fake_token_api* view = api.get();
        program_options options;
        options.user_folder = user_folder;
        options.program_folder = user_folder;
        // With watching off, tokens are found only by the program's own enumerations, so a test
        // changes what is found just by editing the fake's token list.
        options.watch_devices = false;
        return {std::make_unique<program>(options, std::make_unique<map_texts>(), std::move(api)),
                view};
    }

private slots:
    // The second claim on the same folder fails and instead asks the first to restore itself
    // through the socket.
    void second_start_restores_the_first() {
        QTemporaryDir folder;
        single_instance first(folder.path());
        QVERIFY(first.claim());
        QSignalSpy restored(&first, &single_instance::restore_requested);
        single_instance second(folder.path());
        QVERIFY(!second.claim());
        // The restore request travels over the local socket and is handled in the event loop, so
        // QTRY_COMPARE must spin the loop until the signal arrives.
        QTRY_COMPARE(restored.count(), 1);
        // The first ends; a new start is then the one instance.
    }

    // The inner scope destroys the first instance; if its destructor kept the lock, the second
    // claim in the same folder would fail.
    void lock_released_with_the_instance() {
        QTemporaryDir folder;
        {
            single_instance first(folder.path());
            QVERIFY(first.claim());
        }
        single_instance again(folder.path());
        QVERIFY(again.claim());
    }

    // The claim must succeed over leftover files, and the CLOSE sent afterwards proves the new
    // instance really listens under the socket name rather than only winning the lock.
    void stale_lock_and_socket_are_taken_over() {
        QTemporaryDir folder;
        // Left by a manager that died: a lock naming a process that does not run, a socket file.
        QFile lock(QDir(folder.path()).filePath(QStringLiteral("manager.lock")));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write("2147483646\nTQuorvexHalvestaE_Mgr\n" + QSysInfo::machineHostName().toUtf8() +
                   "\n");
        lock.close();
        // socket_name gives the socket's path for this folder; an empty regular file placed at
        // that path must not stop the new instance from listening there.
        QFile socket(single_instance::socket_name(folder.path()));
        QVERIFY(socket.open(QIODevice::WriteOnly));
        socket.close();
        single_instance instance(folder.path());
        QVERIFY(instance.claim());
        QSignalSpy closed(&instance, &single_instance::close_requested);
        QVERIFY(single_instance::send(folder.path(), "CLOSE"));
        QTRY_COMPARE(closed.count(), 1);
    }

    // The last three columns count the restore, close and load_cert signals a message should
    // raise. Only exact, case-sensitive matches count: "close", "CLOSE\n", an empty message and
    // "CLOSE" repeated 40 times (200 bytes) raise nothing.
    void messages_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<int>("restore");
        QTest::addColumn<int>("close");
        QTest::addColumn<int>("load_cert");
        QTest::newRow("CLOSE") << QByteArray("CLOSE") << 0 << 1 << 0;
        QTest::newRow("LoadCert") << QByteArray("LoadCert") << 0 << 0 << 1;
        QTest::newRow("RESTORE") << QByteArray("RESTORE") << 1 << 0 << 0;
        QTest::newRow("case differs") << QByteArray("close") << 0 << 0 << 0;
        QTest::newRow("trailing newline") << QByteArray("CLOSE\n") << 0 << 0 << 0;
        QTest::newRow("empty") << QByteArray() << 0 << 0 << 0;
        QTest::newRow("too long") << QByteArray("CLOSE").repeated(40) << 0 << 0 << 0;
    }
    // Unknown messages raise no signal at all, so a RESTORE sent behind each one marks when the
    // first message must already have been handled.
    void messages() {
        QFETCH(QByteArray, message);
        QFETCH(int, restore);
        QFETCH(int, close);
        QFETCH(int, load_cert);
        QTemporaryDir folder;
        single_instance instance(folder.path());
        QVERIFY(instance.claim());
        QSignalSpy restored(&instance, &single_instance::restore_requested);
        QSignalSpy closed(&instance, &single_instance::close_requested);
        QSignalSpy loaded(&instance, &single_instance::load_cert_requested);
        // send() succeeds even for a message that is then ignored; an ignored message shows only
        // as a missing signal.
        QVERIFY(single_instance::send(folder.path(), message));
        // A known message after it: once it arrived, the first was handled too.
        QVERIFY(single_instance::send(folder.path(), "RESTORE"));
        // The trailing RESTORE always adds one: the RESTORE row waits for 2 and every other row
        // for 1, after which the other counts are final.
        QTRY_COMPARE(restored.count(), restore + 1);
        QCOMPARE(closed.count(), close);
        QCOMPARE(loaded.count(), load_cert);
    }

    // With no instance listening in a fresh folder, send() reports failure rather than waiting.
    void send_without_instance_fails() {
        QTemporaryDir folder;
        QVERIFY(!single_instance::send(folder.path(), "CLOSE"));
    }

    void start_finds_tokens_and_checks_initialisation() {
        QTemporaryDir folder;
        fake_token blank;
        blank.label = "blank";
        blank.info[HMGR_INFO_INITIALISED] = 0;
        // A default fake_token plus one whose HMGR_INFO_INITIALISED is 0; only that second token
        // should trigger the Init_Info message.
        auto [run, api] = make_program(folder.path(), {fake_token{}, blank}, HMGR_OK);
        QVERIFY(run->start());
        recording_prompter messages;
        run->window().set_prompter(&messages);
        // The prompter is installed only after start() has returned, so the message must come
        // later from the event loop, and exactly once for the one blank token.
        QTRY_COMPARE(messages.shown, QStringList{QStringLiteral("Init_Info")});
        QCOMPARE(api->inits, 1);
        QCOMPARE(run->window().tv->topLevelItem(0)->childCount(), 2);
        QVERIFY(run->window().isVisible());
    }

    void unwritable_user_folder_still_starts() {
        QTemporaryDir folder;
        // A user folder under a regular file can be neither made nor written.
        QFile blocker(QDir(folder.path()).filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // The path runs through a regular file, so no folder can be made there; start() must still
        // show the window.
        auto [run, api] = make_program(blocker.fileName() + QStringLiteral("/Quorvex/HalvestaE"),
                                       {fake_token{}}, HMGR_OK);
        QVERIFY(run->start());
        recording_prompter messages;
        run->window().set_prompter(&messages);
        // The single token appearing proves that start-up went on to enumerate despite the
        // unusable folder.
        QTRY_COMPARE(run->window().tokens().count(), 1);
        QVERIFY(run->window().isVisible());
    }

    void language_picked_in_the_window() {
        QTemporaryDir folder;
        auto texts = std::make_unique<map_texts>();
        map_texts* table = texts.get();
        auto api = std::make_unique<fake_token_api>();
        api->tokens = {fake_token{}};
        fake_token_api* calls = api.get();
        program_options options;
        options.user_folder = options.program_folder = folder.path();
        options.watch_devices = false;
        program run(options, std::move(texts), std::move(api));
        QList<int> picked;
        // The picker records the chosen id and swaps the text table's entries, standing in for
        // loading a language; the window lists the given id and name pairs, with 1033 current.
        run.set_language_picker(
            [&](int id) {
                picked << id;
                table->texts = {{"Main_Form_Treeview", "Jetons"}, {"P_Caption", "Gestion"}};
            },
            {{1033, "English"}, {2052, "Chinese"}}, 1033);
        QVERIFY(run.start());
        recording_prompter messages;
        run.window().set_prompter(&messages);
        QTRY_COMPARE(run.window().tokens().count(), 1);
        auto* box = run.window().findChild<QComboBox*>(QStringLiteral("cbLanguageID"));
        QCOMPARE(box->count(), 2);
        QCOMPARE(box->currentText(), QStringLiteral("English"));
        // Recorded before the pick, so that the comparison below can show the tokens were
        // enumerated again afterwards.
        const int finds = calls->finds;
        // Index 1 of the combo box is the second pair given to the picker, so the callback must
        // receive 2052.
        emit box->activated(1);
        QCOMPARE(picked, QList<int>{2052});
        // The title is the caption followed by two spaces, V and the version, and the version is
        // empty here.
        QCOMPARE(run.window().windowTitle(), QStringLiteral("Gestion  V"));
        QCOMPARE(run.window().tv->topLevelItem(0)->text(0), QStringLiteral("Jetons"));
        QVERIFY(calls->finds > finds);  // the tokens enumerated again
    }

    void refresh_button_enumerates_through_the_program() {
        QTemporaryDir folder;
        auto [run, api] = make_program(folder.path(), {fake_token{}}, HMGR_OK);
        QVERIFY(run->start());
        recording_prompter messages;
        run->window().set_prompter(&messages);
        QTRY_COMPARE(run->window().tokens().count(), 1);
        // mouseClick is delivered synchronously, so the signal count is checked at once without
        // QTRY.
        QSignalSpy changed(&run->controller(), &device_controller::tokens_changed);
        // Added after start; only a new enumeration triggered by the refresh button can show it as
        // a second child.
        api->tokens.push_back(fake_token{});
        QTest::mouseClick(run->window().findChild<QPushButton*>(QStringLiteral("AcFindKeyRefresh")),
                          Qt::LeftButton);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(run->window().tv->topLevelItem(0)->childCount(), 2);
    }

    void library_failure_closes_the_program() {
        QTemporaryDir folder;
        // The fake's initialisation fails with HMGR_E_MODULE_LOAD: the error is shown, the window
        // closes, and the token list holds only the K_Find_Error node.
        auto [run, api] = make_program(folder.path(), {fake_token{}}, HMGR_E_MODULE_LOAD);
        QVERIFY(run->start());
        recording_prompter messages;
        run->window().set_prompter(&messages);
        QTRY_COMPARE(messages.shown, QStringList{QStringLiteral("K_pkcs11Init_Error")});
        QTRY_VERIFY(!run->window().isVisible());
        QCOMPARE(run->window().tv->topLevelItem(0)->child(0)->text(0),
                 QStringLiteral("K_Find_Error"));
    }

    void second_program_restores_and_close_message_closes() {
        QTemporaryDir folder;
        auto [first, first_api] = make_program(folder.path(), {fake_token{}}, HMGR_OK);
        QVERIFY(first->start());
        recording_prompter messages;
        first->window().set_prompter(&messages);
        QTRY_COMPARE(first->window().tokens().count(), 1);
        // Minimised first, so the restore requested by the second program shows as a change of
        // window state.
        first->window().showMinimized();
        auto [second, second_api] = make_program(folder.path(), {fake_token{}}, HMGR_OK);
        // start() returns false because another program already holds the folder, and the second
        // program never initialises its library.
        QVERIFY(!second->start());
        QCOMPARE(second_api->inits, 0);  // the second never touched the library
        QTRY_VERIFY(!(first->window().windowState() & Qt::WindowMinimized));
        QVERIFY(single_instance::send(folder.path(), "CLOSE"));
        QTRY_VERIFY(!first->window().isVisible());
        // The library is let go when the program ends.
        int uninits = 0;
        // Set just before the reset, so only the uninitialisation done while the first program is
        // destroyed is counted.
        first_api->uninit_seen = &uninits;
        first.reset();
        QCOMPARE(uninits, 1);
    }
};

// QTEST_MAIN generates main(), which creates the application and runs every private slot of
// program_test.
QTEST_MAIN(program_test)
#include "test_program.moc"
