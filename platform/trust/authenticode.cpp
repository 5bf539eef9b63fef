/*
 * Checks the signature embedded in a PE image in stages and reports the first stage that fails:
 * layout, certificate entry, PKCS #7 structure, image digest, signature, signer usage, then
 * certificate chain. Two links tie the file to the signer: the digest stored in the signed content
 * must equal the one computed from the image, and PKCS7_verify must accept the signature over that
 * content. Neither is enough alone. The parsed views point into the image or the PKCS7 object, so
 * both have to stay alive while the views are used.
 */
#include "platform/trust/authenticode.hpp"

#include "platform/trust/pe_image.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <vector>

namespace VekMP::Platform {
namespace {

// The free function is a template argument, so the deleter holds no state and no pointer has to be
// passed when a unique_ptr is made.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
// BIO_free returns an int, so it does not fit the void function parameter of Deleter and needs its
// own type.
struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

constexpr const char* kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
// SPC_PE_IMAGE_DATAOBJ, DER contents of the object identifier 1.3.6.1.4.1.311.2.1.15.
constexpr std::string_view kSpcPeImageDataOid{"\x2B\x06\x01\x04\x01\x82\x37\x02\x01\x0F", 10};

constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagOid = 0x06;

// One DER element: its tag, its contents and the whole encoding.
struct DerElement {
    std::uint8_t tag = 0;
    std::string_view contents;
    std::string_view whole;
};

// Takes the next element off the front of `in` (definite lengths only).
bool der_next(std::string_view& in, DerElement& out) {
    if (in.size() < 2) return false;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
    out.tag = byte(0);
    if ((out.tag & 0x1F) == 0x1F) return false;  // multi-byte tags never occur here
    std::size_t length = byte(1);
    std::size_t header = 2;
    // Long form: the low seven bits give the number of length bytes that follow. For 82 01 2C,
    // count is 2, length becomes 300 and header 4. A count of 0 is the indefinite form, and more
    // than four bytes are refused.
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > 4 || in.size() < 2 + count) return false;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | byte(2 + i);
        header += count;
    }
    // The size is already known to be at least header, so this subtraction cannot wrap, whereas
    // header + length might where size_t is narrow.
    if (in.size() - header < length) return false;
    out.contents = in.substr(header, length);
    out.whole = in.substr(0, header + length);
    // The input moves on only after success; on failure the caller's view is unchanged, though out
    // may already hold the tag.
    in.remove_prefix(header + length);
    return true;
}

struct IndirectData {
    std::string_view digest_algorithm;  // whole OID element
    std::string_view digest;
};

// SpcIndirectDataContent ::= SEQUENCE { data SEQUENCE { type OID, value ANY OPTIONAL },
//                                       messageDigest SEQUENCE { AlgorithmIdentifier, OCTET STRING } }
bool parse_indirect_data(std::string_view der, IndirectData& out) {
    DerElement outer;
    // The sequence must fill the whole input; bytes left over after it are refused.
    if (!der_next(der, outer) || outer.tag != kTagSequence || !der.empty()) return false;
    std::string_view body = outer.contents;
    DerElement data, digest_info;
    if (!der_next(body, data) || data.tag != kTagSequence) return false;
    if (!der_next(body, digest_info) || digest_info.tag != kTagSequence) return false;

    std::string_view data_body = data.contents;
    DerElement type;
    if (!der_next(data_body, type) || type.tag != kTagOid || type.contents != kSpcPeImageDataOid) {
        return false;
    }
    std::string_view info = digest_info.contents;
    DerElement algorithm, digest;
    if (!der_next(info, algorithm) || algorithm.tag != kTagSequence) return false;
    // The digest must be the last element of its sequence, so nothing can follow it unnoticed.
    if (!der_next(info, digest) || digest.tag != kTagOctetString || !info.empty()) return false;
    std::string_view algorithm_body = algorithm.contents;
    DerElement oid;
    if (!der_next(algorithm_body, oid) || oid.tag != kTagOid) return false;
    // The whole element is kept because d2i_ASN1_OBJECT in digest_for_oid expects the tag and
    // length too. The digest below keeps only its contents, ready to compare with raw digest
    // bytes.
    out.digest_algorithm = oid.whole;
    out.digest = digest.contents;
    return true;
}

const EVP_MD* digest_for_nid(int nid) {
    switch (nid) {
        case NID_sha1: return EVP_sha1();
        case NID_sha256: return EVP_sha256();
        case NID_sha384: return EVP_sha384();
        case NID_sha512: return EVP_sha512();
        default: return nullptr;  // MD5 and anything unknown are refused
    }
}

const EVP_MD* digest_for_oid(std::string_view oid_der) {
    // d2i_ASN1_OBJECT advances the pointer it is given, so it gets a local copy.
    const auto* p = reinterpret_cast<const unsigned char*>(oid_der.data());
    ObjectPtr object{d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid_der.size()))};
    if (!object) return nullptr;
    return digest_for_nid(OBJ_obj2nid(object.get()));
}

// Every digest algorithm the signed data declares must be one of ours. (PKCS7_verify also leaks
// its copy of the content when it meets one it does not know.)
bool declared_digests_supported(const PKCS7* p7) {
    const STACK_OF(X509_ALGOR)* algorithms = p7->d.sign->md_algs;
    if (algorithms == nullptr) return false;
    for (int i = 0; i < sk_X509_ALGOR_num(algorithms); ++i) {
        const X509_ALGOR* algorithm = sk_X509_ALGOR_value(algorithms, i);
        if (algorithm == nullptr || digest_for_nid(OBJ_obj2nid(algorithm->algorithm)) == nullptr) return false;
    }
    return true;
}

bool image_digest(std::string_view image, const PeLayout& layout, const EVP_MD* md, std::string& out) {
    MdCtxPtr ctx{EVP_MD_CTX_new()};
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
    bool ok = true;
    for_each_signed_range(image, layout, [&](std::string_view part) {
        // The sink cannot stop the walk over the ranges, so ok remembers the first failure and
        // turns the later calls into no-ops.
        ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
    });
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), buf, &len) != 1) return false;
    // Written only on success; on failure the caller's string is left as it was.
    out.assign(reinterpret_cast<const char*>(buf), len);
    return true;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        // High half first, so the byte 0xAF becomes "af".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

std::vector<std::uint8_t> certificate_sha256(X509* cert) {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A failure gives an empty vector, so a result has either 32 bytes or none.
    if (X509_digest(cert, EVP_sha256(), buf, &len) != 1 || len != 32) return {};
    return std::vector<std::uint8_t>(buf, buf + len);
}

// Collects every chain error and lets the verification run to the end, so that a chain whose
// only fault is its untrusted root can be told apart from one with other faults.
int collect_chain_errors(int ok, X509_STORE_CTX* ctx) {
    if (!ok) {
        // The app data is the vector that verify_chain attaches to the context; it must be set
        // before X509_verify_cert runs, since this pointer is used without a check.
        auto* errors = static_cast<std::vector<int>*>(X509_STORE_CTX_get_app_data(ctx));
        errors->push_back(X509_STORE_CTX_get_error(ctx));
    }
    // Returning 1 tells OpenSSL to carry on despite the error, which is why verify_chain must look
    // at the collected list and not only at the return value.
    return 1;
}

// The first code means the signer's certificate is itself self-signed and not trusted, the second
// that the chain ends in a self-signed certificate the store does not hold.
bool is_root_trust_error(int error) {
    return error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
           error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
}

// Folds OpenSSL's codes into the result codes of the header. A certificate that is not yet valid
// shares the code for an expired one, and codes without a case become kTrustCertificateInvalid.
std::int32_t map_chain_error(int error) {
    switch (error) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return kTrustExpired;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return kTrustChaining;
        case X509_V_ERR_INVALID_PURPOSE:
            return kTrustWrongUsage;
        default:
            return kTrustCertificateInvalid;
    }
}

bool may_certify_code_signing(X509* issuer) {
    // An issuer without an extended key usage extension is not restricted in what it may certify.
    if ((X509_get_extension_flags(issuer) & EXFLAG_XKUSAGE) == 0) return true;
    return (X509_get_extended_key_usage(issuer) & (XKU_CODE_SIGN | XKU_ANYEKU)) != 0;
}

std::int32_t verify_chain(X509* signer, STACK_OF(X509) * bundled, const TrustOptions& options) {
    StorePtr store{X509_STORE_new()};
    if (!store) return kTrustCertificateInvalid;
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
    if (lookup == nullptr) return kTrustCertificateInvalid;
    X509_LOOKUP_add_dir(lookup, options.trust_folder.c_str(), X509_FILETYPE_PEM);

    StoreCtxPtr ctx{X509_STORE_CTX_new()};
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, bundled) != 1) {
        return kTrustCertificateInvalid;
    }
    std::vector<int> errors;
    X509_STORE_CTX_set_app_data(ctx.get(), &errors);
    X509_STORE_CTX_set_verify_cb(ctx.get(), collect_chain_errors);
    // Accepting any purpose here leaves the usage decision to signer_may_sign_code and to the loop
    // over the issuers below.
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
    // The callback overrides the errors it sees, so a failure with an empty list means that
    // verification could not be carried out at all.
    if (X509_verify_cert(ctx.get()) != 1 && errors.empty()) return kTrustCertificateInvalid;

    // Other faults take precedence over an untrusted root, whatever their order. With a
    // self-signed root error followed by an expiry error, the first is skipped and the second
    // gives kTrustExpired.
    for (const int e : errors) {
        if (!is_root_trust_error(e)) return map_chain_error(e);
    }
    // Every issuer above the signer must be allowed to issue code-signing certificates: an
    // extended key usage on a CA restricts what it may certify, as on Windows.
    const STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    // Index 0 is the signer itself, which signer_may_sign_code judges by its own rules, so the
    // loop starts with its issuer.
    for (int i = 1; chain != nullptr && i < sk_X509_num(chain); ++i) {
        if (!may_certify_code_signing(sk_X509_value(chain, i))) return kTrustWrongUsage;
    }
    // Errors that remain at this point are all root trust errors, because the loop above returned
    // on the others.
    return errors.empty() ? kTrustVerified : kTrustUntrustedRoot;
}

// The signer must be allowed to sign code: an extended key usage, when present, names code
// signing (or any usage), and a key usage, when present, allows digital signatures.
bool signer_may_sign_code(X509* signer) {
    if (X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) {
        const std::uint32_t xku = X509_get_extended_key_usage(signer);
        if ((xku & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0) return false;
    }
    // X509_get_key_usage returns all bits set when the certificate has no key usage extension, so
    // such a signer passes this test.
    return (X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE) != 0;
}

}  // namespace

// The returned strings are literals, so callers need not copy or free them.
const char* trust_result_name(std::int32_t result) {
    switch (result) {
        case kTrustVerified: return "verified";
        case kTrustFileError: return "file-error";
        case kTrustSubjectFormUnknown: return "not-a-pe-image";
        case kTrustNoSignature: return "no-signature";
        case kTrustBadMessage: return "malformed-signature";
        case kTrustBadDigest: return "digest-mismatch";
        case kTrustBadSignature: return "bad-signature";
        case kTrustExpired: return "certificate-expired";
        case kTrustUntrustedRoot: return "untrusted-root";
        case kTrustChaining: return "incomplete-chain";
        case kTrustWrongUsage: return "wrong-usage";
        case kTrustCertificateInvalid: return "certificate-invalid";
        default: return "unknown";
    }
}

std::string authenticode_image_digest_hex(std::string_view image, const char* digest_name) {
    const auto layout = parse_pe_layout(image);
    const EVP_MD* md = EVP_get_digestbyname(digest_name);
    std::string digest;
    // The layout test comes first because the layout is dereferenced later in the same condition.
    if (!layout || md == nullptr || !image_digest(image, *layout, md, digest)) return {};
    return to_hex(digest);
}

AuthenticodeResult verify_authenticode_image(std::string_view image, const TrustOptions& options) {
    AuthenticodeResult out;
    const auto layout = parse_pe_layout(image);
    if (!layout) {
        out.result = kTrustSubjectFormUnknown;
        return out;
    }
    if (layout->cert_table_size == 0) {
        out.result = kTrustNoSignature;
        return out;
    }
    const auto entry = read_pe_certificate(image, *layout);
    if (!entry) {
        out.result = kTrustBadMessage;
        return out;
    }
    // An entry of another revision or type is reported as no signature, not as a malformed one.
    if (entry->revision != kPeCertRevision2 || entry->type != kPeCertTypePkcsSignedData) {
        out.result = kTrustNoSignature;
        return out;
    }

    // The default from here on: each plain return below reports a malformed message unless a more
    // specific code was set first.
    out.result = kTrustBadMessage;
    const auto* p = reinterpret_cast<const unsigned char*>(entry->data.data());
    // d2i_PKCS7 moves p to the first byte after the parsed structure, and the padding check below
    // starts from there.
    Pkcs7Ptr p7{d2i_PKCS7(nullptr, &p, static_cast<long>(entry->data.size()))};
    if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) return out;
    // The certificate entry is padded to 8 bytes; nothing but zeros may follow the signature.
    for (const char* q = reinterpret_cast<const char*>(p); q < entry->data.data() + entry->data.size(); ++q) {
        if (*q != '\0') return out;
    }

    PKCS7* content = p7->d.sign->contents;
    if (content == nullptr || content->type == nullptr) return out;
    char type_text[64];
    // The last argument asks for the dotted number form, so the comparison does not depend on
    // whether OpenSSL has a name for the type.
    if (OBJ_obj2txt(type_text, sizeof type_text, content->type, 1) <= 0 ||
        std::string_view(type_text) != kSpcIndirectDataOid) {
        return out;
    }
    const ASN1_TYPE* other = content->d.other;
    // OpenSSL has no structure of its own for this content type and keeps it as a generic ASN.1
    // value, here the complete sequence with its tag and length.
    if (other == nullptr || other->type != V_ASN1_SEQUENCE || other->value.sequence == nullptr) return out;
    const std::string_view indirect_der(reinterpret_cast<const char*>(other->value.sequence->data),
                                        static_cast<std::size_t>(other->value.sequence->length));
    IndirectData indirect;
    if (!parse_indirect_data(indirect_der, indirect)) return out;
    if (!declared_digests_supported(p7.get())) return out;

    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    // Exactly one signer is accepted, so the thumbprint, the signature check and the chain check
    // all concern the same certificate.
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) != 1) return out;
    PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    if (info == nullptr || info->issuer_and_serial == nullptr) return out;
    // The certificate found still belongs to p7: it must not be freed here or used after p7 is
    // gone.
    X509* signer = X509_find_by_issuer_and_serial(p7->d.sign->cert, info->issuer_and_serial->issuer,
                                                  info->issuer_and_serial->serial);
    if (signer == nullptr) return out;
    // Set before the digest and signature are checked, so later failures carry the thumbprint too.
    // Callers must look at result before relying on it.
    out.signer_sha256 = certificate_sha256(signer);

    const EVP_MD* md = digest_for_oid(indirect.digest_algorithm);
    std::string computed;
    // A digest algorithm that digest_for_nid refuses is reported as a digest mismatch as well.
    if (md == nullptr || !image_digest(image, *layout, md, computed) || computed != indirect.digest) {
        out.result = kTrustBadDigest;
        return out;
    }

    // The signature covers the contents of the SpcIndirectDataContent sequence, without its
    // own tag and length.
    std::string_view signed_part = indirect_der;
    DerElement outer;
    // The result needs no check: parse_indirect_data has already read this same element
    // successfully.
    der_next(signed_part, outer);
    // The BIO reads the bytes in place without copying them, so p7, which owns them, has to
    // outlive it.
    BioPtr data{BIO_new_mem_buf(outer.contents.data(), static_cast<int>(outer.contents.size()))};
    if (!data) return out;
    // PKCS7_NOVERIFY leaves out only the certificate chain check, which verify_chain does below
    // with its own error rules; the signature itself is still checked.
    if (PKCS7_verify(p7.get(), nullptr, nullptr, data.get(), nullptr, PKCS7_NOVERIFY) != 1) {
        out.result = kTrustBadSignature;
        return out;
    }

    // Checked before the chain, so a signer without the right usage gets kTrustWrongUsage even
    // when its root is untrusted too.
    if (!signer_may_sign_code(signer)) {
        out.result = kTrustWrongUsage;
        return out;
    }
    out.result = verify_chain(signer, p7->d.sign->cert, options);
    return out;
}

AuthenticodeResult verify_authenticode_file(const std::filesystem::path& path, const TrustOptions& options) {
    std::ifstream in(path, std::ios::binary);
    std::string image;
    if (in) image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that opens but is empty is not a file error; it goes on to the image check and ends
    // as kTrustSubjectFormUnknown.
    if (!in.is_open() || in.bad()) {
        AuthenticodeResult out;
        out.result = kTrustFileError;
        return out;
    }
    return verify_authenticode_image(image, options);
}

}  // namespace VekMP::Platform
