#pragma once

#include <QString>

namespace corvane::test {

// Points CORVANE_PROFILE at a new empty folder below the test's HOME and returns it, so one
// test program can play several installations one after the other.
QString freshProfile(const QString& name);

// The folder of the test sources (fixtures live below it).
QString sourceDir();

} // namespace corvane::test
