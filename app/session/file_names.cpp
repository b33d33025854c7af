#include "session/file_names.h"

#include <sys/stat.h>

namespace corvane {

namespace {

// Characters that change how a name reads without showing themselves: a received
// "fattura\u202Efdp.exe" would otherwise show as "fatturaexe.pdf".
bool isHiddenControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 ||
           c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

qsizetype utf8Bytes(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

qsizetype utf8Bytes(const QString& text) {
    return text.toUtf8().size();
}

// The longest start of `text` of at most `budget` UTF-8 bytes that ends between two characters.
QString cutToBytes(const QString& text, qsizetype budget) {
    qsizetype used = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const bool pair =
            text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        const char32_t c = pair ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1)) : text.at(i).unicode();
        if (used + utf8Bytes(c) > budget)
            break;
        used += utf8Bytes(c);
        i += pair ? 2 : 1;
    }
    return text.left(i);
}

// An extension longer than this is not one worth keeping whole.
constexpr qsizetype maxExtensionBytes = 32;

QString shortened(const QString& name) {
    if (utf8Bytes(name) <= maxSafeNameBytes)
        return name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    QString extension = dot > 0 ? name.mid(dot) : QString();
    if (utf8Bytes(extension) > maxExtensionBytes)
        extension.clear();
    const QString base = extension.isEmpty() ? name : name.left(dot);
    return cutToBytes(base, maxSafeNameBytes - utf8Bytes(extension)) + extension;
}

// The names a received file may take: the name itself (number 0), then "base (k).ext".
struct Candidates {
    Candidates(const QString& folder, const QString& name) : folder(folder), name(name) {
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        base = dot > 0 ? name.left(dot) : name;
        extension = dot > 0 ? name.mid(dot) : QString();
    }
    QString at(qint64 k) const {
        if (k == 0)
            return folder + QLatin1Char('/') + name;
        return folder + QLatin1Char('/') + base + QStringLiteral(" (%1)").arg(k) + extension;
    }
    QString folder, name, base, extension;
};

// Anything at the path, a dangling link included: creating the file through it would write
// elsewhere.
bool taken(const QString& path, qint64& probes) {
    ++probes;
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// The first free number from `from` on, taken numbers being a run: doubling steps find a free
// one past the run, halving steps its start, so a run of n costs about 2·log2(n) probes.
qint64 firstFree(const Candidates& names, qint64 from, qint64& probes) {
    if (!taken(names.at(from), probes))
        return from;
    qint64 lastTaken = from;
    qint64 step = 1;
    qint64 free = from + step;
    while (taken(names.at(free), probes)) {
        lastTaken = free;
        step *= 2;
        free = from + step;
    }
    while (free - lastTaken > 1) {
        const qint64 middle = lastTaken + (free - lastTaken) / 2;
        if (taken(names.at(middle), probes))
            lastTaken = middle;
        else
            free = middle;
    }
    return free;
}

} // namespace

QString safeName(const QString& name) {
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    QString result = name.mid(cut + 1);
    static const QString reserved = QStringLiteral("<>:\"|?*");
    for (qsizetype i = 0; i < result.size(); ++i) {
        const QChar c = result.at(i);
        // Half of a surrogate pair has no form on disk (it would be written as U+FFFD).
        const bool pairStart =
            c.isHighSurrogate() && i + 1 < result.size() && result.at(i + 1).isLowSurrogate();
        if (pairStart)
            ++i;
        else if (isHiddenControl(c.unicode()) || reserved.contains(c) || c.isSurrogate())
            result[i] = QLatin1Char('_');
    }
    result = result.trimmed();
    if (result.isEmpty() || result == QLatin1String(".") || result == QLatin1String(".."))
        return QStringLiteral("file");
    return shortened(result);
}

QString uniqueFile(const QString& folder, const QString& name) {
    const Candidates names(folder, name);
    qint64 probes = 0;
    return names.at(firstFree(names, 0, probes));
}

std::unique_ptr<QFile> UniqueFileCreator::create(const QString& folder, const QString& name, QString* error) {
    const Candidates names(folder, name);
    const QString key = names.at(0);
    const auto remembered = m_next.constFind(key);
    qint64 k = remembered != m_next.cend() ? *remembered : firstFree(names, 0, m_probes);
    // Each failed attempt means someone else took the name meanwhile; a few in a row is not a
    // race any more but a folder that refuses.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto file = std::make_unique<QFile>(names.at(k));
        ++m_probes;
        // NewOnly (O_EXCL): never replaces or follows anything that appeared at the path.
        if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            m_next.insert(key, k + 1);
            return file;
        }
        if (!taken(file->fileName(), m_probes)) {
            *error = file->errorString();
            return nullptr;
        }
        k = firstFree(names, k + 1, m_probes);
    }
    *error = QStringLiteral("no free name for %1").arg(name);
    return nullptr;
}

} // namespace corvane
