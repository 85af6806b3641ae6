/*
 * Pairs a servlet's address with a numeric id, which BaseProducer::getProducerConnection() fills
 * from servletName and conid, and renders both as one line of text through toString().
 */
#include <info/ProducerConnection>

#include <utility>

namespace vrk {
namespace info {

ProducerConnection::ProducerConnection(std::string producerServlet, int connectionId)
    : producerServlet(std::move(producerServlet)), connectionId(connectionId) {}

std::string ProducerConnection::getProducerServlet() const { return producerServlet; }

int ProducerConnection::getConnectionId() const { return connectionId; }

std::string ProducerConnection::toString() const {
    return "producerServlet:" + producerServlet + " ConnectionId:" + std::to_string(connectionId);
}

}  // namespace info
}  // namespace vrk
