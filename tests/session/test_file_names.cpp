#include "session/file_names.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace corvane;

class TestFileNames : public QObject {
    Q_OBJECT
private slots:
    void safeNameKeepsFilesInsideTheFolder_data() {
        QTest::addColumn<QString>("received");
        QTest::addColumn<QString>("stored");
        QTest::newRow("parent traversal") << "../../etc/passwd"
                                          << "passwd";
        QTest::newRow("absolute path") << "/etc/shadow"
                                       << "shadow";
        QTest::newRow("windows path") << "C:\\Users\\x\\a.txt"
                                      << "a.txt";
        QTest::newRow("mixed separators") << "a/..\\b/../c.txt"
                                          << "c.txt";
        QTest::newRow("reserved characters") << "a<b>.txt"
                                             << "a_b_.txt";
        QTest::newRow("all reserved") << "x:\"|?*"
                                      << "x_____";
        QTest::newRow("ends in slash") << "folder/"
                                       << "file";
        QTest::newRow("dot dot") << ".."
                                 << "file";
        QTest::newRow("dot") << "."
                             << "file";
        QTest::newRow("dot dot after slash") << "x/.."
                                             << "file";
        QTest::newRow("dot dot with spaces") << "  ..  "
                                             << "file";
        QTest::newRow("spaces only") << "    "
                                     << "file";
        QTest::newRow("empty") << ""
                               << "file";
        QTest::newRow("one tab") << "\t"
                                 << "_";
        QTest::newRow("NUL and newline")
            << QStringLiteral("a") + QChar(0) + QStringLiteral("b\nc") << "a_b_c";
        QTest::newRow("trimmed") << "  report.pdf "
                                 << "report.pdf";
        QTest::newRow("hidden name kept") << ".profile"
                                          << ".profile";
        QTest::newRow("unicode kept")
            << QString::fromUtf16(u"città è.txt") << QString::fromUtf16(u"città è.txt");
        // A half of a surrogate pair has no file name form: two such names would share one file.
        QTest::newRow("lone high surrogate")
            << QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b.txt") << "a_b.txt";
        QTest::newRow("lone low surrogate at the end") << QStringLiteral("a.txt") + QChar(0xDC00) << "a.txt_";
        QTest::newRow("surrogate pair kept")
            << QString::fromUtf16(u"\U0001F600.png") << QString::fromUtf16(u"\U0001F600.png");
    }
    void safeNameKeepsFilesInsideTheFolder() {
        QFETCH(QString, received);
        QFETCH(QString, stored);
        const QString name = safeName(received);
        QCOMPARE(name, stored);
        QVERIFY(!name.contains(QLatin1Char('/')));
        QVERIFY(!name.contains(QChar(0)));
        QVERIFY(name != QLatin1String(".") && name != QLatin1String(".."));
    }

    void uniqueFileCountsUp_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("expected"); // first free name after 0, 1, 2 takings
        QTest::newRow("extension") << "report.pdf"
                                   << QStringList{"report.pdf", "report (1).pdf", "report (2).pdf"};
        QTest::newRow("hidden") << ".profile" << QStringList{".profile", ".profile (1)", ".profile (2)"};
        QTest::newRow("two dots") << "archive.tar.gz"
                                  << QStringList{"archive.tar.gz", "archive.tar (1).gz",
                                                 "archive.tar (2).gz"};
        QTest::newRow("no extension") << "README" << QStringList{"README", "README (1)", "README (2)"};
        QTest::newRow("trailing dot") << "notes." << QStringList{"notes.", "notes (1).", "notes (2)."};
    }
    void uniqueFileCountsUp() {
        QFETCH(QString, name);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        for (const QString& next : expected) {
            const QString path = uniqueFile(dir.path(), name);
            QCOMPARE(path, dir.path() + QLatin1Char('/') + next);
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::NewOnly));
        }
    }

    void uniqueFileTreatsDanglingLinkAsTaken() {
        QTemporaryDir dir;
        QVERIFY(QFile::link(dir.path() + QStringLiteral("/nowhere"), dir.path() + QStringLiteral("/a.txt")));
        QCOMPARE(uniqueFile(dir.path(), QStringLiteral("a.txt")), dir.path() + QStringLiteral("/a (1).txt"));
    }
};

QTEST_MAIN(TestFileNames)
#include "test_file_names.moc"
