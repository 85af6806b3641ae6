#ifndef TOLV_CLIENT_REPORTTEXT_H_
#define TOLV_CLIENT_REPORTTEXT_H_

#include <string>

/// The text as one line of a report on standard error: line breaks, tabs and runs of blanks become
/// one blank, other control bytes are written as \xNN (so that a servlet's text cannot drive the
/// terminal), and it is cut after 512 bytes.
std::string reportText(const std::string& text);

/// An exception's text (TolvException::what()) as the lines of a report: each level of its chain
/// through reportText(), joined by "\n   Caused by:\n   ", so that the chain keeps its own lines
/// and nothing else makes one; at most 16 levels, then a count of the others. The separators are
/// found as TolvException joins them and as the API's log records write them (with "\n" escaped).
std::string reportChain(const std::string& what);

#endif // TOLV_CLIENT_REPORTTEXT_H_
