// Unattended access: the key derivation, the proofs on both sides, the lock and the stored key.
#include "core/crypto_utils.h"
#include "core/preferences.h"
#include "hosting/unattended.h"
#include "support/futures.h"
#include "support/test_env.h"

#include <QFile>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <atomic>

using namespace corvane;
using namespace corvane::test;

namespace {

QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

// PBKDF2 with one output block written out step by step, independently of OpenSSL.
QByteArray pbkdf2ByHand(const QByteArray& password, const QByteArray& salt, int iterations) {
    // The password is the HMAC key in every round. The first message is the salt followed by the
    // block number 1 as four big-endian bytes, whose length is given explicitly because the
    // literal starts with zero bytes.
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, password);
    mac.addData(salt + QByteArray("\x00\x00\x00\x01", 4));
    QByteArray u = mac.result();
    QByteArray result = u;
    // Round 1 is already in the result, so the count starts at 2 and a single iteration skips the
    // loop. Each later round hashes the previous output and is XORed into the result.
    for (int i = 2; i <= iterations; ++i) {
        // Clears the message but keeps the key, so the password need not be set again.
        mac.reset();
        mac.addData(u);
        u = mac.result();
        for (int j = 0; j < result.size(); ++j)
            result[j] = static_cast<char>(result[j] ^ u[j]);
    }
    return result;
}

// The same derivation by the openssl command-line tool, as another program would do it.
QByteArray pbkdf2ByOpenssl(const QByteArray& password, const QByteArray& salt) {
    QProcess openssl;
    // Password and salt travel as hex, so zero bytes and non-ASCII characters survive the command
    // line. The iteration count must equal the default of pbkdf2(), which the comparing test calls
    // without one.
    openssl.start(QStringLiteral("openssl"), {"kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                                              "hexpass:" + password.toHex(), "-kdfopt",
                                              "hexsalt:" + salt.toHex(), "-kdfopt", "iter:100000", "PBKDF2"});
    // A tool that is absent, fails or takes over 30 seconds gives an empty array. The comparison
    // with a 32-byte key then fails, so the check cannot be skipped unnoticed.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return {};
    // The tool prints byte pairs separated by colons, which are removed before decoding.
    return QByteArray::fromHex(openssl.readAllStandardOutput().trimmed().replace(':', ""));
}

} // namespace

// Qt Test runs the test functions on one object, so a clock moved by one test stays moved for the
// next. Expected times are therefore written relative to the current value and not as fixed dates.
class TestUnattended : public QObject {
    Q_OBJECT

    QDateTime now = QDateTime(QDate(2026, 12, 16), QTime(9, 0));

    // A store with a password set, and a clock the test moves.
    std::unique_ptr<UnattendedAccess> accessWithPassword(const QString& password) {
        // The lambda reads the member at each call, so changing it moves the store's time at once
        // and no test has to wait for a lock to run out.
        auto access = std::make_unique<UnattendedAccess>([this] { return now; });
        // Loading comes before the password is set, and each step must finish before the next. A
        // failure gives null, which callers check before they use the store.
        if (!settle(access->load()))
            return nullptr;
        auto set = access->setPassword(password);
        if (!settle(set))
            return nullptr;
        return access;
    }

    static QString viewerProof(const UnattendedAccess& host, const QString& password, const QString& nonce,
                               const QString& hostId, const QString& viewerId) {
        // Plays the viewer, which derives the key from the typed password and the host's salt. The
        // host must have a password set, because the optional salt is dereferenced unchecked.
        auto key = deriveKey(password, *host.salt());
        if (!settle(key))
            return {};
        return authProof(key.result(), nonce, hostId, viewerId);
    }

private slots:
    // Qt Test calls this before each test function and again before each data row, so stored
    // passwords and counts do not leak from one test into the next. Rows of one function get the
    // same profile name.
    void init() { freshProfile(QString::fromLatin1(QTest::currentTestFunction())); }

    void pbkdf2KnownVectors_data() {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("salt");
        QTest::addColumn<int>("iterations");
        QTest::addColumn<QByteArray>("expected");
        // One iteration shows the first HMAC alone and two add a single XOR, so a mistake in the
        // loop can be told from one in the setup. The higher counts check that it holds over many
        // rounds.
        QTest::newRow("1") << QByteArray("password") << QByteArray("salt") << 1
                           << hex("120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
        QTest::newRow("2") << QByteArray("password") << QByteArray("salt") << 2
                           << hex("ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
        QTest::newRow("4096") << QByteArray("password") << QByteArray("salt") << 4096
                              << hex("c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
        QTest::newRow("long inputs")
            << QByteArray("passwordPASSWORDpassword") << QByteArray("saltSALTsaltSALTsaltSALTsaltSALTsalt")
            << 4096 << hex("348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1");
        // RFC 7914, section 11 (the first of its two 32-byte blocks).
        QTest::newRow("80000") << QByteArray("Password") << QByteArray("NaCl") << 80000
                               << hex("4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
    }
    void pbkdf2KnownVectors() {
        QFETCH(QByteArray, password);
        QFETCH(QByteArray, salt);
        QFETCH(int, iterations);
        QFETCH(QByteArray, expected);
        // Compared as hex so that a failure prints readable digits.
        QCOMPARE(pbkdf2(password, salt, iterations).toHex(), expected.toHex());
    }

    void pbkdf2MatchesOtherImplementations_data() {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("salt");
        QTest::newRow("ascii") << QByteArray("correct horse battery")
                               << QByteArray::fromBase64("q83vASNFZ4mrze8BI0VniQ==");
        // The salt is new on every run. That works because the expected values are computed by the
        // other implementations and not stored here.
        QTest::newRow("utf-8") << QString::fromUtf8("pässwörd €").toUtf8() << randomBytes(16);
        // Code that treated the salt as a C string would see it as empty and give a different key.
        QTest::newRow("zero bytes in salt") << QByteArray("x") << QByteArray(16, '\0');
    }
    void pbkdf2MatchesOtherImplementations() {
        QFETCH(QByteArray, password);
        QFETCH(QByteArray, salt);
        // The iteration count is left to the default, so both comparisons below also pin it at
        // 100000. Changing it would make keys derived earlier stop matching.
        const QByteArray key = pbkdf2(password, salt);
        QCOMPARE(key.size(), 32);
        QCOMPARE(key.toHex(), pbkdf2ByOpenssl(password, salt).toHex());
        QCOMPARE(key.toHex(), pbkdf2ByHand(password, salt, 100000).toHex());
    }

    void deriveKeyRunsOffTheEventLoop() {
        const QString salt = QStringLiteral("q83vASNFZ4mrze8BI0VniQ==");
        QObject context;
        QThread* continuedOn = nullptr;
        // Atomic because a worker thread writes it while this thread owns it. The other two
        // results are written on this thread by the continuation that has a context.
        std::atomic<QThread*> computedOn = nullptr;
        QString derived;
        QFuture<QString> key = deriveKey(QStringLiteral("pässwörd"), salt);
        // A continuation without a context runs on the thread that finished the work: a worker,
        // or this thread at once if the work was done before deriveKey returned.
        auto seen = key.then([&](const QString& k) {
            computedOn = QThread::currentThread();
            return k;
        });
        // The context object lives on this thread, so this continuation is delivered here through
        // the event loop, whichever thread did the work.
        auto done = seen.then(&context, [&](const QString& k) {
            continuedOn = QThread::currentThread();
            derived = k;
        });
        // Success means that both continuations have run, so the variables they capture by
        // reference can be read.
        QVERIFY(settle(done));
        QVERIFY(computedOn.load() != nullptr);
        QVERIFY(computedOn.load() != QThread::currentThread());
        QCOMPARE(continuedOn, QThread::currentThread());
        QCOMPARE(derived, QString::fromLatin1(pbkdf2(QString::fromUtf8("pässwörd").toUtf8(),
                                                     QByteArray::fromBase64(salt.toLatin1()))
                                                  .toBase64()));
        // 32 bytes take 44 characters in base64, including one padding sign.
        QCOMPARE(derived.size(), 44);
    }

    void authProofIsHmacOverNonceAndIds() {
        // Fixed inputs, expected value from: printf '%s' 'bm9uY2U=:123456789:987654321' |
        //   openssl dgst -sha256 -mac HMAC -macopt hexkey:000102...1f -binary | base64
        QByteArray keyBytes;
        // Bytes 0 to 31, the same key as in the command above.
        for (int i = 0; i < 32; ++i)
            keyBytes.append(static_cast<char>(i));
        const QString key = QString::fromLatin1(keyBytes.toBase64());
        const QString proof = authProof(key, "bm9uY2U=", "123456789", "987654321");
        QCOMPARE(proof, QStringLiteral("L4KkycUjZKzadi/2TmDffe8Tcn1exev+vRfR6Vny4sU="));
        QCOMPARE(proof.size(), 44);
        QVERIFY(authProof(key, "bm9uY2U=", "987654321", "123456789") != proof); // order matters
        // A key that does not decode is an error for the caller, not a proof computed with an
        // empty key.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, authProof("not base64!", "n", "1", "2"));
    }

    void proofOnBothSides() {
        auto host = accessWithPassword("segreto-123");
        QVERIFY(host);
        const QString nonce = randomBase64(16);
        const QString hostId = "123456789", viewerId = "987654321";

        QVERIFY(host->verify(hostId, nonce, viewerProof(*host, "segreto-123", nonce, hostId, viewerId),
                             viewerId));
        QVERIFY(!host->verify(hostId, nonce, viewerProof(*host, "segreto-124", nonce, hostId, viewerId),
                              viewerId));
        // A proof is bound to the nonce and to who asks whom.
        const QString proof = viewerProof(*host, "segreto-123", nonce, hostId, viewerId);
        // Each of these three changes one part of the signed text: the nonce, then the viewer,
        // then the two IDs swapped. The proof itself is the right one, so only the binding can
        // make it fail.
        QVERIFY(!host->verify(hostId, randomBase64(16), proof, viewerId));
        QVERIFY(!host->verify(hostId, nonce, proof, "555555555"));
        QVERIFY(!host->verify(viewerId, nonce, proof, hostId));
        // The wrong password and the three changed inputs make four, one short of the lock.
        QCOMPARE(host->failures(), 4);
        // Four wrong ones and then the right one: admitted, and the count starts again.
        QVERIFY(host->verify(hostId, nonce, proof, viewerId));
        QCOMPARE(host->failures(), 0);
        QVERIFY(!host->locked());
        // Other lengths are wrong proofs, not errors.
        QVERIFY(!host->verify(hostId, nonce, proof.left(43), viewerId));
        // A right proof has 44 characters, so 43, 45 and none are tried. Each counts as a failure,
        // which gives 3 below.
        QVERIFY(!host->verify(hostId, nonce, proof + "=", viewerId));
        QVERIFY(!host->verify(hostId, nonce, QString(), viewerId));
        QCOMPARE(host->failures(), 3);
    }

    void verifyWithoutPasswordIsFalse() {
        UnattendedAccess access([this] { return now; });
        QVERIFY(settle(access.load()));
        QVERIFY(!access.enabled());
        QVERIFY(!access.verify("123456789", "bm9uY2U=", "x", "987654321"));
        // Without a password there is nothing to guess, so the attempt is refused without being
        // counted and cannot lead to a lock.
        QCOMPARE(access.failures(), 0);
        QVERIFY(!access.lockedUntil());
    }

    void fiveWrongProofsLockForFiveMinutes() {
        auto host = accessWithPassword("segreto-123");
        QVERIFY(host);
        const QString nonce = randomBase64(16);
        const QString right = viewerProof(*host, "segreto-123", nonce, "123456789", "987654321");
        const QString wrong = viewerProof(*host, "sbagliato", nonce, "123456789", "987654321");

        // Four failures stay below the limit and the fifth, after the loop, sets the lock.
        for (int i = 0; i < 4; ++i)
            QVERIFY(!host->verify("123456789", nonce, wrong, "987654321"));
        QVERIFY(!host->locked());
        QVERIFY(!host->verify("123456789", nonce, wrong, "987654321"));
        QVERIFY(host->locked());
        // The count returns to zero when the lock starts, so the full five attempts are available
        // once it ends.
        QCOMPARE(host->failures(), 0);
        QCOMPARE(*host->lockedUntil(), now.addSecs(300));

        // During the lock even the right proof fails, and nothing is counted.
        now = now.addSecs(299);
        // The clock now stands at 299 of 300 seconds, the last whole second of the lock.
        QVERIFY(!host->verify("123456789", nonce, right, "987654321"));
        QVERIFY(!host->verify("123456789", nonce, wrong, "987654321"));
        QCOMPARE(host->failures(), 0);
        QVERIFY(host->locked());

        // A new password does not lift the lock.
        QVERIFY(settle(host->setPassword("altro-segreto")));
        QVERIFY(host->locked());

        // Exactly 300 seconds have passed. The lock is over at its end time itself, not one second
        // later.
        now = now.addSecs(1);
        QVERIFY(!host->locked());
        // The proof has to be computed again, because the new password came with a new salt and
        // thus a new key.
        const QString renewed = viewerProof(*host, "altro-segreto", nonce, "123456789", "987654321");
        QVERIFY(host->verify("123456789", nonce, renewed, "987654321"));

        // Five more attempts are allowed before the next lock.
        for (int i = 0; i < 4; ++i)
            QVERIFY(!host->verify("123456789", nonce, wrong, "987654321"));
        QVERIFY(!host->locked());
        QVERIFY(!host->verify("123456789", nonce, wrong, "987654321"));
        QVERIFY(host->locked());
    }

    // Quitting the program between guesses buys nothing: the count and the lock are read back.
    void failuresAndLockSurviveARestart() {
        auto host = accessWithPassword("segreto-123");
        QVERIFY(host);
        const QString nonce = randomBase64(16);
        const QString wrong = viewerProof(*host, "sbagliato", nonce, "123456789", "987654321");
        // Loads a second store from the same profile. It is built before the assignment destroys
        // the old one, so a count or lock has to be saved when verify returns, not when the store
        // is destroyed.
        auto restarted = [this] {
            auto access = std::make_unique<UnattendedAccess>([this] { return now; });
            return settle(access->load()) ? std::move(access) : nullptr;
        };

        for (int i = 0; i < 3; ++i)
            QVERIFY(!host->verify("123456789", nonce, wrong, "987654321"));
        host = restarted();
        QVERIFY(host);
        QCOMPARE(host->failures(), 3);
        QVERIFY(!host->verify("123456789", nonce, wrong, "987654321"));
        host = restarted();
        // The limit is reached across three stores: three failures in the first, one in the second
        // and one here.
        QVERIFY(!host->verify("123456789", nonce, wrong, "987654321"));
        QVERIFY(host->locked());

        host = restarted();
        QVERIFY(host->locked());
        // The end time is stored, not the remaining time, so a restart neither extends nor
        // shortens the lock.
        QCOMPARE(*host->lockedUntil(), now.addSecs(300));
        QCOMPARE(host->failures(), 0);
        // The lock ends on time after a restart too, and a right proof clears the count for good.
        now = now.addSecs(300);
        host = restarted();
        QVERIFY(!host->locked());
        // One failure is recorded first, so that the right proof has a count to clear and the zero
        // read after the restart means something.
        QVERIFY(!host->verify("123456789", nonce, wrong, "987654321"));
        const QString right = viewerProof(*host, "segreto-123", nonce, "123456789", "987654321");
        QVERIFY(host->verify("123456789", nonce, right, "987654321"));
        host = restarted();
        QCOMPARE(host->failures(), 0);
        QVERIFY(!host->locked());

        // A lock stored under a clock set far ahead lasts at most one lock from now.
        Preferences(Preferences::open()->filePath())
            .setString(QStringLiteral("unattended_locked_until"),
                       QString::number(now.addDays(30).toMSecsSinceEpoch()));
        // The stored end is 30 days ahead, but loading cuts it to 300 seconds from the current
        // time. A clock corrected backwards thus cannot shut the owner out for weeks.
        host = restarted();
        QCOMPARE(*host->lockedUntil(), now.addSecs(300));
    }

    void storedKeyAndSalt() {
        auto access = std::make_unique<UnattendedAccess>();
        int told = 0;
        auto subscription = access->addListener([&] { ++told; });
        QVERIFY(settle(access->load()));
        // Loading notifies listeners once even when no password is stored.
        QCOMPARE(told, 1);
        QVERIFY(!access->enabled());

        QVERIFY(settle(access->setPassword("segreto-123")));
        QCOMPARE(told, 2);
        QVERIFY(access->enabled());
        auto prefs = Preferences::open();
        const auto salt = prefs->getString("unattended_salt");
        const auto key = prefs->getString("unattended_key");
        QVERIFY(salt && key);
        // 16 bytes of salt take 24 characters in base64, and the 32-byte key takes 44.
        QCOMPARE(salt->size(), 24);
        QCOMPARE(key->size(), 44);
        QCOMPARE(access->salt(), salt);
        QCOMPARE(access->key(), key);
        // Deriving the key again from the stored salt shows that the two belong together and that
        // the salt is used decoded, not as base64 text.
        QCOMPARE(*key, QString::fromLatin1(
                           pbkdf2("segreto-123", QByteArray::fromBase64(salt->toLatin1())).toBase64()));
        QFile file(prefs->filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains("segreto-123"));

        // Another start reads them back.
        UnattendedAccess restarted;
        QVERIFY(settle(restarted.load()));
        QCOMPARE(restarted.salt(), salt);
        QCOMPARE(restarted.key(), key);
        QVERIFY(restarted.enabled());

        // The same password again gets a new salt, so saved viewer keys stop matching.
        QVERIFY(settle(access->setPassword("segreto-123")));
        QVERIFY(Preferences::open()->getString("unattended_salt") != salt);
        QVERIFY(Preferences::open()->getString("unattended_key") != key);

        QVERIFY(settle(access->disable()));
        // One notice each for the load, the two passwords and the disabling.
        QCOMPARE(told, 4);
        QVERIFY(!access->enabled());
        // Disabling must clear the values in memory as well as the stored ones, or this running
        // store would go on verifying until a restart.
        QVERIFY(!access->salt() && !access->key());
        QVERIFY(!Preferences::open()->contains("unattended_salt"));
        QVERIFY(!Preferences::open()->contains("unattended_key"));
    }

    // A damaged store is "not enabled": nothing verifies against an empty or short HMAC key.
    void malformedStoredKeyIsNotEnabled_data() {
        QTest::addColumn<QString>("key");
        QTest::newRow("empty") << QString();
        // Qt's lenient decoder skips characters outside the alphabet, so this text decodes to no
        // bytes at all.
        QTest::newRow("not base64") << QStringLiteral("***");
        QTest::newRow("16 bytes") << QString::fromLatin1(QByteArray(16, 'k').toBase64());
        // 33 bytes also take 44 characters in base64, as a proper key does. Only a check of the
        // decoded length can tell them apart.
        QTest::newRow("33 bytes") << QString::fromLatin1(QByteArray(33, 'k').toBase64());
    }

    void malformedStoredKeyIsNotEnabled() {
        QFETCH(QString, key);
        // The rows share one function name, so each row takes its own profile from its tag, with
        // spaces replaced: "16 bytes" becomes "16-bytes".
        freshProfile(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
        {
            auto prefs = Preferences::open();
            // The salt is well formed, so the key alone decides the result.
            prefs->setString("unattended_salt", QString::fromLatin1(QByteArray(16, 's').toBase64()));
            prefs->setString("unattended_key", key);
        }
        UnattendedAccess access;
        QVERIFY(settle(access.load()));
        QVERIFY(!access.enabled());
        // The proof a requester computes with the same (decodable) key material never passes.
        const auto decoded = QByteArray::fromBase64(key.toLatin1());
        // Written out by hand with the text that authProof signs, nonce, host and viewer joined by
        // colons, so that the proof would match if the damaged key were used. For the first two
        // rows the HMAC key is empty.
        const QString proof = QString::fromLatin1(
            QMessageAuthenticationCode::hash("nonce:123456789:987654321", decoded, QCryptographicHash::Sha256)
                .toBase64());
        QVERIFY(!access.verify("123456789", "nonce", proof, "987654321"));
    }
};

// The tests need an event loop for futures and for the openssl process, but no display.
QTEST_GUILESS_MAIN(TestUnattended)
#include "test_unattended.moc"
