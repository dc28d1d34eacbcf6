#include "http/multipart_form.h"

#include <microhttpd.h>

namespace zelvar::http {
namespace {

// Bytes the parser may buffer for a part's headers and name; longer values
// reach the callback in pieces.
constexpr size_t kParserBufferSize = 16 * 1024;


MHD_Result OnField(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* filename,
                   const char* /*content_type*/, const char* /*transfer_encoding*/,
                   const char* data, uint64_t off, size_t size) {
  if (filename != nullptr || key == nullptr) return MHD_YES;
  std::vector<FormField>& fields = *static_cast<std::vector<FormField>*>(cls);
  if (off == 0 || fields.empty() || fields.back().name != key) {
    fields.push_back(FormField{key, std::string()});
  }
  if (size > 0) fields.back().value.append(data, size);
  return MHD_YES;
}

}  // namespace

Status ParseMultipartForm(MHD_Connection* connection, std::string_view body,
                          std::vector<FormField>* out) {
  std::vector<FormField> fields;
  MHD_PostProcessor* parser =
      MHD_create_post_processor(connection, kParserBufferSize, &OnField, &fields);
  if (parser == nullptr) {
    // No boundary parameter, or one the parser cannot use (a single byte).
    return Status::Error("multipart: no usable boundary in the Content-Type header");
  }
  bool ok = body.empty() || MHD_post_process(parser, body.data(), body.size()) == MHD_YES;
  // The parser reports here whether the body ended where a multipart body may.
  ok = MHD_destroy_post_processor(parser) == MHD_YES && ok;
  if (!ok) return Status::Error("multipart: malformed body");
  out->insert(out->end(), std::make_move_iterator(fields.begin()),
              std::make_move_iterator(fields.end()));
  return Status::Ok();
}

}  // namespace zelvar::http
