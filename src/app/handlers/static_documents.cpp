#include "app/handlers/handlers.hpp"
#include "app/http/content_coding.hpp"
#include "app/http/entity_tags.hpp"
#include "app/stored_documents.hpp"

namespace tavrix::app {

namespace {

// The stored answer, or 304 with its headers and no body when the client
// holds these bytes already.
Response answer_from(const StoredAnswer& stored, const Request& request) {
  Response response;
  response.headers = stored.headers();
  if (none_match_lists(request.if_none_match, stored.etag)) {
    response.status = 304;
    return response;
  }
  response.stored_body = stored.bytes;
  response.file_body = stored.file;
  return response;
}

}  // namespace

Response handle_page(const Request& request, const StoredDocuments& documents) {
  return answer_from(documents.page(takes_gzip(request.accept_encoding)), request);
}

Response handle_icon(const Request& request, const StoredDocuments& documents) {
  return answer_from(documents.icon(), request);
}

}  // namespace tavrix::app
