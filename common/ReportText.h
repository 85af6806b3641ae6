#ifndef TOLV_CLIENT_REPORTTEXT_H_
#define TOLV_CLIENT_REPORTTEXT_H_

#include <string>

/// The text as one line of a report on standard error: line breaks, tabs and runs of blanks become
/// one blank, other control bytes are written as \xNN (so that a servlet's text cannot drive the
/// terminal), and it is cut after 512 bytes.
std::string reportText(const std::string& text);

#endif // TOLV_CLIENT_REPORTTEXT_H_
