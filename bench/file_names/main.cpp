// bench_file_names [count]
//
// Creates `count` files (default 10001) of the same received name in an empty temporary folder,
// as a session receiving them would, and prints the time and the file-system probes per file.
// For comparison it also names files by counting up from 1 for every file (two existence checks
// per number tried), the way received names were once chosen, for a tenth of the count: that
// cost grows with the square of the count.
#include "session/file_names.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace corvane;

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "bench_file_names: %s\n", what);
    std::exit(1);
}

void report(const char* what, int count, qint64 nanoseconds, qint64 probes) {
    std::printf("%-34s %6d files  %9.1f ms  %7.2f us/file  %8.1f probes/file\n", what, count,
                double(nanoseconds) / 1e6, double(nanoseconds) / 1e3 / count, double(probes) / count);
}

void withCreator(int count) {
    QTemporaryDir dir;
    UniqueFileCreator creator;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        QString error;
        if (!creator.create(dir.path(), QStringLiteral("report.pdf"), &error))
            fail(qPrintable(error));
    }
    report("session creator", count, timer.nsecsElapsed(), creator.probes());
}

void countingUp(int count) {
    QTemporaryDir dir;
    qint64 probes = 0;
    auto taken = [&](const QString& path) {
        probes += 2;
        return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
    };
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        QString candidate = dir.filePath(QStringLiteral("report.pdf"));
        for (int k = 1; taken(candidate); ++k)
            candidate = dir.filePath(QStringLiteral("report (%1).pdf").arg(k));
        QFile file(candidate);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            fail(qPrintable(file.errorString()));
    }
    report("counting up from 1 for each file", count, timer.nsecsElapsed(), probes);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 10001;
    if (count <= 0)
        fail("the count must be positive");
    withCreator(count);
    countingUp(std::max(1, count / 10));
    withCreator(std::max(1, count / 10));
    return 0;
}
