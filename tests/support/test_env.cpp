/*
 * Deletes and recreates the named folder under profiles, so reusing a name loses its old content,
 * and exchanges paths through environment variables.
 */
#include "support/test_env.h"

#include <QDir>

namespace corvane::test {

QString freshProfile(const QString& name) {
    const QString base = qEnvironmentVariable("HOME", QDir::tempPath());
    QDir dir(base + QStringLiteral("/profiles/") + name);
    dir.removeRecursively();
    QDir().mkpath(dir.path());
    qputenv("CORVANE_PROFILE", dir.path().toUtf8());
    return dir.path();
}

QString sourceDir() {
    return qEnvironmentVariable("CORVANE_TEST_SOURCE_DIR");
}

} // namespace corvane::test
