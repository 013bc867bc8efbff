/*
 * Builds the process-wide record during static initialization; the constructor passes one config
 * through three fetch steps whose empty bodies leave every string empty.
 */
#include "platform/proxy_information.h"

namespace velkor::platform {

const ProxyInformation ProxyInformation::instance;

ProxyInformation::ProxyInformation() {
  ProxyConfig config;
  _fetchProxyAutoConfigURL(config);
  _fetchManualProxy(config);
  _fetchProxyBypassList(config);
}

void ProxyInformation::_fetchProxyAutoConfigURL(ProxyConfig&) {}
void ProxyInformation::_fetchManualProxy(ProxyConfig&) {}
void ProxyInformation::_fetchProxyBypassList(ProxyConfig&) {}

}  // namespace velkor::platform
