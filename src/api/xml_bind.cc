#include "api/xml_bind.h"

#include <expat.h>

#include <climits>
#include <optional>
#include <string>

#include "api/record_fields.h"

namespace zelvar::api {
namespace {

struct Decoder {
  XML_Parser parser = nullptr;
  proxy::ProxyInstance* record = nullptr;
  int depth = 0;       // elements open
  // The field of the open child of the root, or null, and its own character
  // data so far.
  const proxy::ProxyInstanceField* field = nullptr;
  std::string text;
  std::optional<Status> value_error;      // a field's text that did not convert
  std::optional<std::string> refusal;     // a construct that is not accepted
};

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimXmlSpace(std::string_view s) {
  while (!s.empty() && IsXmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsXmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

void OnStart(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
  auto* d = static_cast<Decoder*>(data);
  ++d->depth;
  if (d->depth == 2) {
    d->field = RecordFieldNamed(name);
    d->text.clear();
  }
}

void OnEnd(void* data, const XML_Char* /*name*/) {
  auto* d = static_cast<Decoder*>(data);
  if (d->depth == 2 && d->field != nullptr) {
    std::string_view value = d->field->kind == proxy::ProxyInstanceField::Kind::kText
                                 ? std::string_view(d->text)
                                 : TrimXmlSpace(d->text);
    Status status = SetRecordField(d->record, *d->field, value);
    if (!status.ok()) {
      d->value_error = status;
      XML_StopParser(d->parser, XML_FALSE);
    }
    d->field = nullptr;
  }
  --d->depth;
}

void OnText(void* data, const XML_Char* s, int length) {
  auto* d = static_cast<Decoder*>(data);
  // Only the element's own text: that of elements nested in it is skipped.
  if (d->depth == 2 && d->field != nullptr) d->text.append(s, static_cast<size_t>(length));
}

// Entity declarations could make a small body expand to a large one.
void OnEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                         const XML_Char*, const XML_Char*, const XML_Char*) {
  auto* d = static_cast<Decoder*>(data);
  if (!d->refusal) d->refusal = "entity declarations are not accepted";
  XML_StopParser(d->parser, XML_FALSE);
}

}  // namespace

Status BindXml(std::string_view body, proxy::ProxyInstance* record) {
  if (TrimXmlSpace(body).empty()) return Status::Error("EOF");
  if (body.size() > INT_MAX) return Status::Error("request body too large");
  Decoder d;
  d.record = record;
  d.parser = XML_ParserCreate(nullptr);
  if (d.parser == nullptr) return Status::Error("out of memory");
  XML_SetUserData(d.parser, &d);
  XML_SetElementHandler(d.parser, &OnStart, &OnEnd);
  XML_SetCharacterDataHandler(d.parser, &OnText);
  XML_SetEntityDeclHandler(d.parser, &OnEntityDeclaration);
  XML_Status result =
      XML_Parse(d.parser, body.data(), static_cast<int>(body.size()), /*isFinal=*/XML_TRUE);
  Status status;
  if (result != XML_STATUS_OK) {
    if (d.value_error) {
      status = *d.value_error;
    } else {
      std::string reason =
          d.refusal ? *d.refusal : std::string(XML_ErrorString(XML_GetErrorCode(d.parser)));
      status = Status::Error("syntax error: line=" +
                             std::to_string(XML_GetCurrentLineNumber(d.parser)) +
                             ", error=" + reason);
    }
  }
  XML_ParserFree(d.parser);
  return status;
}

}  // namespace zelvar::api
