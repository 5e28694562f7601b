#pragma once
// A minimal writer of JSON text: objects and arrays built member by member,
// strings taken as UTF-8 and escaped.

#include <string>

// A JSON string literal for UTF-8 text (control characters escaped).
std::string JsonString(const std::string& utf8);

class JsonArray;

// An object under construction; members appear in the order added.
class JsonObject {
 public:
  JsonObject& Add(const std::string& key, const std::string& utf8);
  JsonObject& Add(const std::string& key, const char* utf8);
  JsonObject& Add(const std::string& key, long long number);
  JsonObject& Add(const std::string& key, int number);
  JsonObject& Add(const std::string& key, unsigned long number);
  JsonObject& Add(const std::string& key, bool flag);
  JsonObject& Add(const std::string& key, const JsonObject& object);
  JsonObject& Add(const std::string& key, const JsonArray& array);
  JsonObject& AddNull(const std::string& key);
  // The members without braces, for merging into an outer object.
  const std::string& members() const { return members_; }
  std::string str() const { return "{" + members_ + "}"; }

 private:
  JsonObject& AddRaw(const std::string& key, const std::string& json);
  std::string members_;
};

// An array under construction.
class JsonArray {
 public:
  JsonArray& Append(const JsonObject& object);
  JsonArray& Append(const std::string& utf8);
  JsonArray& Append(long long number);
  std::string str() const { return "[" + items_ + "]"; }

 private:
  JsonArray& AppendRaw(const std::string& json);
  std::string items_;
};
