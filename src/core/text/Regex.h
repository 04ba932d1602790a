#pragma once

#include <QString>

// Regular expressions as the inventory, the probes and the firmware pages use them:
// - a match test is true when the pattern matches anywhere in the text, case-sensitively;
// - "." matches every character, carriage return and line feed included;
// - "^" and "$" match only at the start and at the very end of the whole text (never at line breaks,
//   and "$" never before a final line feed);
// - blanks and "#" are ordinary characters; quantifiers are greedy unless followed by "?".
// Patterns are taken as written: a pattern such as "^.*\\DB\\(.*)\.ini" looks for backslashes, so it is
// meant for texts in the record formats, which separate folders with "\", not for Linux paths.
//
// Compiled patterns are cached per thread, so running the same pattern once per row is cheap.
// An invalid pattern raises RudoError with the compiler's description.

bool RegexMatch(const QString& pattern, const QString& text);

// Replaces every non-overlapping match, scanning from the left, and keeps the text between and after
// the matches. In the replacement "$0" stands for the whole match and "$1" to "$9" for the groups (a
// group that took no part, or does not exist, gives the empty text); every other character, "$" not
// followed by a digit included, is copied as it is. A text without a match comes back unchanged.
// An empty match is replaced once and the scan then moves on by one character, so it always ends.
QString RegexReplace(const QString& text, const QString& pattern, const QString& replacement);
