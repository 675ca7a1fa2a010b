#include "platform/gui/graphic.h"

#include <mutex>

namespace Orvane14 {

namespace {

std::mutex requestMutex;
std::vector<std::string>& requests() {
  static std::vector<std::string> r;
  return r;
}

void record(const Ref<String>& name) {
  std::lock_guard<std::mutex> g(requestMutex);
  requests().emplace_back(name ? name->str() : std::string());
}

}  // namespace

Ref<RemoteBitmapFactory> RemoteBitmapFactory::create() {
  return Ref<RemoteBitmapFactory>(new RemoteBitmapFactory());
}

Ref<GifFilterFactory> GifFilterFactory::create() { return Ref<GifFilterFactory>(new GifFilterFactory()); }

Ref<GifDecoder> GifFilterFactory::decoder(const Ref<String>& file, const Ref<RemoteBitmapFactory>&) {
  record(file);
  return nullptr;
}

Ref<Font> WinFont::create(const Ref<String>& file) {
  record(file);
  return nullptr;
}

bool Keyboard::loadMap(const Ref<String>& path) {
  record(path);
  return false;
}

std::vector<std::string> graphicRequests() {
  std::lock_guard<std::mutex> g(requestMutex);
  return requests();
}

void clearGraphicRequests() {
  std::lock_guard<std::mutex> g(requestMutex);
  requests().clear();
}

}  // namespace Orvane14
