/*
 * Turns certificates into the values callers read: PEM text, a serial number, or a CertFields
 * record of names, validity times, key usage and other extensions. The certificates come from a
 * device, from a caller's text or from a system store. Each device method takes the core's lock
 * before finding the device by id: import and delete go through loggedInDevice, while reads go
 * through deviceById. The shared-pointer parseCertificate builds every record, and
 * importCertificate also runs it purely as a check. Store lookups build a new hash store on each
 * call and take no lock.
 */
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <iostream>
#include <locale>
#include <sstream>

#include "core/Certificate.h"
#include "core/Exception.h"
#include "pki/CertificateStore.h"
#include "pki/KestrionCore.h"

namespace {

// Copies each (type, value) pair in the name's own iteration order, and keeps repeated types as
// separate entries.
DnList nameEntries(const DistinguishedName& name) {
  DnList entries;
  for (const auto& entry : name) entries.emplace_back(entry.first, entry.second);
  return entries;
}

}  // namespace

// Writes year-month-day, a 'T', hours:minutes:seconds and a literal Z, with no fractional seconds
// because the format has none.
std::string PosixTimeToUTCString(const boost::posix_time::ptime& time) {
  std::ostringstream out;
  // The locale owns the facet.
  out.imbue(
      std::locale(std::cout.getloc(), new boost::posix_time::time_facet("%Y-%m-%dT%H:%M:%SZ")));
  out << time;
  return out.str();
}

CertFields KestrionCore::parseCertificate(
    const std::shared_ptr<CertificateBase>& certificate) const {
  CertFields fields;
  fields.issuer = nameEntries(certificate->issuer());
  fields.subject = nameEntries(certificate->subject());
  // These are the same arguments the serial-number query uses, so both calls give the same text.
  fields.serialNumber = certificate->serialNumber(true, ":");
  fields.validNotBefore = PosixTimeToUTCString(certificate->validNotBefore());
  fields.validNotAfter = PosixTimeToUTCString(certificate->validNotAfter());

  // Without the extension every bit is set, which reads as negative.
  const std::uint32_t keyUsage = certificate->keyUsage();
  // A value with every bit set casts to -1 and is skipped, and zero is skipped as well. Either way
  // the record gets no keyUsage list at all, not an empty one. Example: 0xA0 gives
  // digitalSignature and keyEncipherment.
  if (static_cast<std::int32_t>(keyUsage) > 0) {
    // decipherOnly sits at 0x8000, outside the first byte that holds the other eight flags.
    static const std::pair<std::uint32_t, const char*> kBits[] = {
        {0x80, "digitalSignature"}, {0x40, "nonRepudiation"}, {0x20, "keyEncipherment"},
        {0x10, "dataEncipherment"}, {0x08, "keyAgreement"},   {0x04, "keyCertSign"},
        {0x02, "cRLSign"},          {0x01, "encipherOnly"},   {0x8000, "decipherOnly"},
    };
    std::vector<std::string> names;
    for (const auto& bit : kBits)
      if (keyUsage & bit.first) names.push_back(bit.second);
    fields.extensions.keyUsage = std::move(names);
  }
  fields.extensions.extKeyUsage = certificate->extKeyUsage();
  fields.extensions.certificatePolicies = certificate->policies();
  fields.extensions.subjectSignTool = certificate->subjectSignTool();

  fields.text = certificate->text();
  return fields;
}

std::string KestrionCore::importCertificate(unsigned long deviceId, const std::string& certificate,
                                            unsigned long category) {
  const auto guard = lock();
  Pkcs11DeviceBase* device = loggedInDevice(deviceId);
  const auto object = std::make_shared<Certificate>(certificate, category);
  // A certificate the field parser refuses would be stored but never read back.
  parseCertificate(object);
  return device->importCertificate(*object);
}

std::vector<std::string> KestrionCore::enumerateCertificates(unsigned long deviceId,
                                                             unsigned long category) {
  const auto guard = lock();
  return deviceById(deviceId)->enumerateCertificates(category);
}

void KestrionCore::deleteCertificate(unsigned long deviceId, const std::string& certId) {
  const auto guard = lock();
  Pkcs11DeviceBase* device = loggedInDevice(deviceId);
  device->deleteCertificate(certId);
}

std::string KestrionCore::getCertificate(unsigned long deviceId, const std::string& certId) {
  // An empty id is rejected before the lock is taken.
  if (certId.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  const auto guard = lock();
  return deviceById(deviceId)->certificate(certId)->toPem();
}

template <>
std::string KestrionCore::getCertificateInfo<KestrionCore::CERT_INFO_SERIAL_NUMBER, std::string>(
    unsigned long deviceId, const std::string& certId) {
  if (certId.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  const auto guard = lock();
  return deviceById(deviceId)->certificate(certId)->serialNumber(true, ":");
}

CertFields KestrionCore::parseCertificate(unsigned long deviceId, const std::string& certId) {
  if (certId.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  const auto guard = lock();
  return parseCertificate(deviceById(deviceId)->certificate(certId));
}

CertFields KestrionCore::parseCertificateFromString(const std::string& certificate) {
  if (certificate.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  const auto guard = lock();
  // A bare string carries no category, so the unspecified one is used.
  return parseCertificate(
      std::make_shared<Certificate>(certificate, Certificate::CERT_CATEGORY_UNSPEC));
}

std::vector<std::string> KestrionCore::enumerateStoreCertificates(int storeType) {
  // A new store object is built on each call, and no core lock is taken.
  return CertificateStore::CertificateHashStore(
             CertificateStore::SystemStoreType::fromInt(storeType))
      .enumerateCertificates();
}

std::string KestrionCore::getStoreCertificate(const std::string& certId, int storeType) {
  return CertificateStore::CertificateHashStore(
             CertificateStore::SystemStoreType::fromInt(storeType))
      .getCertificate(certId);
}
