#include "json_writer.h"

#include <cstdio>

std::string JsonString(const std::string& utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

JsonObject& JsonObject::AddRaw(const std::string& key,
                               const std::string& json) {
  if (!members_.empty()) members_ += ",";
  members_ += JsonString(key) + ":" + json;
  return *this;
}

JsonObject& JsonObject::Add(const std::string& key, const std::string& utf8) {
  return AddRaw(key, JsonString(utf8));
}
JsonObject& JsonObject::Add(const std::string& key, const char* utf8) {
  return AddRaw(key, JsonString(utf8));
}
JsonObject& JsonObject::Add(const std::string& key, long long number) {
  return AddRaw(key, std::to_string(number));
}
JsonObject& JsonObject::Add(const std::string& key, int number) {
  return AddRaw(key, std::to_string(number));
}
JsonObject& JsonObject::Add(const std::string& key, unsigned long number) {
  return AddRaw(key, std::to_string(number));
}
JsonObject& JsonObject::Add(const std::string& key, bool flag) {
  return AddRaw(key, flag ? "true" : "false");
}
JsonObject& JsonObject::Add(const std::string& key, const JsonObject& object) {
  return AddRaw(key, object.str());
}
JsonObject& JsonObject::Add(const std::string& key, const JsonArray& array) {
  return AddRaw(key, array.str());
}
JsonObject& JsonObject::AddNull(const std::string& key) {
  return AddRaw(key, "null");
}

JsonArray& JsonArray::AppendRaw(const std::string& json) {
  if (!items_.empty()) items_ += ",";
  items_ += json;
  return *this;
}
JsonArray& JsonArray::Append(const JsonObject& object) {
  return AppendRaw(object.str());
}
JsonArray& JsonArray::Append(const std::string& utf8) {
  return AppendRaw(JsonString(utf8));
}
JsonArray& JsonArray::Append(long long number) {
  return AppendRaw(std::to_string(number));
}
