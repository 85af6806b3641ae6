#ifndef TOLV_RUN_SENDFAILURE_H_
#define TOLV_RUN_SENDFAILURE_H_

#include <string>

/// Why a request of the monitor failed, as far as it matters for what to do next.
enum class SendFailure {
    /// No answer, a time-out, or an answer of a servlet that cannot serve now (5xx, 408, 429):
    /// keep the rows and try again later.
    Unreachable,
    /// The servlet answered that it does not know the producer (withdrawn, expired, or its
    /// database lost): register again and send the rows once more.
    UnknownProducer,
    /// The request was too long for the servlet (414): send fewer rows at a time.
    TooLarge,
    /// The servlet refused the rows themselves: sending them again would not help.
    Refused,
};

/// Reads a producer's failure text: either "HTTP status <N>" and, after ": ", the servlet's
/// answer (a refused insert), or an exception's text (a transport failure, with "HTTP status <N>"
/// as its cause for an error status without a body, or the servlet's exception document
/// converted). `unknownProducerText` is the catalogue text the servlet's
/// refusal of an unknown producer id holds.
SendFailure classifyFailure(const std::string& text, const std::string& unknownProducerText);

/// A failure text with the servlet's reply in it cut to what the reply says: an XML document
/// (an exception document) to the texts of its <message> elements, the first as the failure and
/// the others as its causes ("\n   Caused by:\n   " between them), entities read; another
/// document (an HTML error page) to its text without markup, cut to 200 bytes. A text that holds
/// no document ('<' after "HTTP status <N>: ") is returned as it is.
std::string withoutDocument(const std::string& text);

#endif // TOLV_RUN_SENDFAILURE_H_
