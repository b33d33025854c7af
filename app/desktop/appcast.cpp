/*
 * Reads a release feed into items and ranks them by version. parseAppcast() walks the XML once,
 * tracking element depth, and fills one pending item that joins the list when its element closes.
 * compareVersions() splits both strings into runs of digits, single separators and runs of other
 * characters, then lets the first difference decide. newestItem() uses that order to choose from
 * the parsed list.
 */
#include "desktop/appcast.h"

#include <QXmlStreamReader>

namespace corvane {

namespace {

// Compared with the resolved namespace URI, so the prefix a feed binds to it does not matter.
const QString sparkleNamespace = QStringLiteral("http://www.andymatuschak.org/xml-namespaces/sparkle");

enum class TokenKind { number, text, separator };

struct Token {
    TokenKind kind;
    QStringView text;
};

TokenKind kindOf(QChar c) {
    if (c.isDigit())
        return TokenKind::number;
    if (c.isSpace() || c == u'.' || c == u'-' || c == u'_' || c == u'+')
        return TokenKind::separator;
    return TokenKind::text;
}

// "1.0b2" becomes "1", ".", "0", "b", "2". Each separator is a token of its own, so "1..2" has
// four tokens. The loop runs to i == size() to close the last run, and an empty string gives no
// tokens. Tokens are views, so the version string must outlive them.
QList<Token> tokenize(QStringView version) {
    QList<Token> tokens;
    qsizetype start = 0;
    for (qsizetype i = 1; i <= version.size(); ++i) {
        const bool boundary = i == version.size() || kindOf(version[i]) != kindOf(version[start]) ||
                              kindOf(version[start]) == TokenKind::separator;
        if (boundary) {
            tokens.append({kindOf(version[start]), version.mid(start, i - start)});
            start = i;
        }
    }
    return tokens;
}

// Numbers of any length, without converting them (a build number may not fit in 64 bits).
int compareNumbers(QStringView a, QStringView b) {
    // Leading zeros go but one digit stays, so "00" becomes "0". After that a longer number is the
    // larger one: "010" against "9" compares as "10" against "9", and length decides. Only equal
    // lengths need a digit-by-digit comparison.
    while (a.size() > 1 && a.front() == u'0')
        a = a.mid(1);
    while (b.size() > 1 && b.front() == u'0')
        b = b.mid(1);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

int sign(int value) {
    return (value > 0) - (value < 0);
}

} // namespace

int compareVersions(const QString& a, const QString& b) {
    const QList<Token> left = tokenize(a);
    const QList<Token> right = tokenize(b);
    const qsizetype common = std::min(left.size(), right.size());
    for (qsizetype i = 0; i < common; ++i) {
        const Token& l = left[i];
        const Token& r = right[i];
        if (l.kind == r.kind) {
            // Separators are compared as text too, so "1.0" and "1-0" are not equal: '.' sorts
            // after '-', which makes "1.0" the newer.
            const int c =
                l.kind == TokenKind::number ? compareNumbers(l.text, r.text) : l.text.compare(r.text);
            if (c != 0)
                return sign(c);
            continue;
        }
        // Different kinds at the same place: a number beats letters ("1.0.1" > "1.0a") and a
        // separator beats letters, while a number beats a separator.
        if (l.kind == TokenKind::text)
            return -1;
        if (r.kind == TokenKind::text)
            return 1;
        return l.kind == TokenKind::number ? 1 : -1;
    }
    if (left.size() == right.size())
        return 0;
    const bool leftLonger = left.size() > right.size();
    const Token& next = leftLonger ? left[common] : right[common];
    // "1.0b2" is a pre-release of "1.0"; "1.0.1" comes after it.
    const int longerIsNewer = next.kind == TokenKind::text ? -1 : 1;
    // For a = "1.0" and b = "1.0b2" the three common tokens match and the next one is "b", so
    // longerIsNewer is -1. The right side is longer, so the result is 1: a is newer.
    return leftLonger ? longerIsNewer : -longerIsNewer;
}

QList<AppcastItem> parseAppcast(const QByteArray& xml) {
    QXmlStreamReader reader(xml);
    QList<AppcastItem> items;
    bool sawChannel = false;
    // Counts open elements: rss is 1, channel 2, item 3 and the fields of an item 4. Matching on
    // depth as well as name keeps a like-named element nested elsewhere from being taken for a
    // field.
    int depth = 0;
    std::optional<AppcastItem> item;
    int itemDepth = 0;

    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            const QStringView name = reader.name();
            if (depth == 1 && name != u"rss")
                throw UpdateError(QStringLiteral("feed non valido: l'elemento principale non è rss"));
            if (depth == 2 && name == u"channel" && reader.namespaceUri().isEmpty()) {
                sawChannel = true;
            } else if (depth == 3 && sawChannel && name == u"item" && reader.namespaceUri().isEmpty()) {
                item = AppcastItem{};
                itemDepth = depth;
            } else if (item && depth == itemDepth + 1) {
                const bool sparkle = reader.namespaceUri() == sparkleNamespace;
                if (sparkle && name == u"version") {
                    // Assigned without a check, so the element also replaces a version taken from
                    // an enclosure that came earlier in the item.
                    item->version = reader.readElementText().trimmed();
                    // readElementText() has already consumed the end tag, so the EndElement branch
                    // will not see it and the depth must be lowered here. Otherwise the item's own
                    // end tag would no longer match itemDepth and the item would be lost. The
                    // enclosure branch reads only attributes, so its end tag is counted by the
                    // loop.
                    --depth;
                } else if (sparkle && name == u"shortVersionString") {
                    item->displayVersion = reader.readElementText().trimmed();
                    --depth;
                } else if (!sparkle && name == u"title" && reader.namespaceUri().isEmpty()) {
                    item->title = reader.readElementText().trimmed();
                    --depth;
                } else if (name == u"description" && reader.namespaceUri().isEmpty()) {
                    item->releaseNotes =
                        reader.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
                    --depth;
                } else if (!sparkle && name == u"enclosure") {
                    const auto attributes = reader.attributes();
                    item->downloadUrl = QUrl(attributes.value(QStringLiteral("url")).toString().trimmed());
                    bool lengthOk = false;
                    const qint64 length = attributes.value(QStringLiteral("length")).toLongLong(&lengthOk);
                    // Text that is not a whole number, such as "12a", and negative values both
                    // become -1.
                    item->length = lengthOk && length >= 0 ? length : -1;
                    item->edSignature = attributes.value(sparkleNamespace, QStringLiteral("edSignature"))
                                            .toString()
                                            .trimmed();
                    // The element form wins over the older attribute form.
                    if (item->version.isEmpty())
                        item->version =
                            attributes.value(sparkleNamespace, QStringLiteral("version")).toString();
                    if (item->displayVersion.isEmpty())
                        item->displayVersion =
                            attributes.value(sparkleNamespace, QStringLiteral("shortVersionString"))
                                .toString();
                }
            }
        } else if (token == QXmlStreamReader::EndElement) {
            // Depth is lowered only after this test, so it still includes the element being
            // closed; equality means the item itself ends, not one of its fields.
            if (item && depth == itemDepth) {
                if (!item->version.isEmpty()) {
                    if (item->displayVersion.isEmpty())
                        item->displayVersion = item->version;
                    items.append(*item);
                }
                item.reset();
            }
            --depth;
        }
    }
    // The reader reports atEnd() after an error too, so malformed XML ends the loop and is
    // detected here. Items collected before the error are discarded with the throw.
    if (reader.hasError())
        throw UpdateError(QStringLiteral("feed non valido (riga %1): %2")
                              .arg(reader.lineNumber())
                              .arg(reader.errorString()));
    if (!sawChannel)
        throw UpdateError(QStringLiteral("feed non valido: manca l'elemento channel"));
    return items;
}

// The strict comparison keeps the earliest item in the feed when versions are equal.
std::optional<AppcastItem> newestItem(const QList<AppcastItem>& items) {
    std::optional<AppcastItem> newest;
    for (const AppcastItem& item : items)
        if (!newest || compareVersions(item.version, newest->version) > 0)
            newest = item;
    return newest;
}

} // namespace corvane
