#pragma once

#include <QFile>
#include <QHash>
#include <QString>

#include <memory>

namespace corvane {

// The longest name safeName gives, in UTF-8 bytes: with " (k)" added for any k of up to twelve
// digits it still fits the 255 bytes a file name may have.
inline constexpr qsizetype maxSafeNameBytes = 240;

// The name under which a received file is stored: the last component after any "/" or "\\",
// control characters (C0, C1, the bidirectional marks and embeddings, line and paragraph
// separators) and <>:"|?* replaced by "_", trimmed; "file" for nothing, "." or "..". A name
// longer than maxSafeNameBytes is shortened, keeping its extension and whole characters.
QString safeName(const QString& name);

// The first unused path in `folder` for `name`: the name itself, then "base (k).ext". A long run
// of taken numbers is crossed in a logarithmic number of probes, so it may return a number past
// a gap left in the run.
QString uniqueFile(const QString& folder, const QString& name);

// Creates received files under unused names for one session. It remembers, per folder and name,
// the number after the last one it used, so each further file of the same name costs a constant
// number of file-system calls however many of that name exist. Every file is created exclusively
// (O_EXCL): a name taken meanwhile, or a link, is never followed or replaced.
class UniqueFileCreator {
public:
    // The new file, open for writing; null with `error` set when it cannot be created.
    std::unique_ptr<QFile> create(const QString& folder, const QString& name, QString* error);
    // File-system probes (existence checks and creation attempts) made so far.
    qint64 probes() const { return m_probes; }

private:
    QHash<QString, qint64> m_next; // folder + "/" + name → the next number to try
    qint64 m_probes = 0;
};

} // namespace corvane
