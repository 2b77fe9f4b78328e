// The list of system DLLs, lower case and sorted for a binary search; msvcrt.dll and
// ucrtbase.dll are the C runtimes that Windows itself ships.
#include "packer/payload/windows_dlls.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Tells whether a DLL name belongs to Windows. is_windows_dll lowers the name with fold_dll_name,
// accepts it on a known prefix, and otherwise looks it up in this table by binary search. The
// table therefore has to stay lower case and in strcmp order, or the search can miss names that
// are in it. In that order '.' comes before '_' and '_' before the lower-case letters, so
// d3d10.dll, d3d10_1.dll and d3d10core.dll follow one another.
const char* const SYSTEM_DLLS[] = {
    "aclui.dll", "activeds.dll", "advapi32.dll", "advpack.dll", "amsi.dll", "apphelp.dll",
    "authz.dll", "avicap32.dll", "avifil32.dll", "avrt.dll", "bcrypt.dll", "bcryptprimitives.dll",
    "bluetoothapis.dll", "cabinet.dll", "cfgmgr32.dll", "clusapi.dll", "combase.dll", "comctl32.dll",
    "comdlg32.dll", "compstui.dll", "credui.dll", "crypt32.dll", "cryptbase.dll", "cryptnet.dll",
    "cryptsp.dll", "cryptui.dll", "d2d1.dll", "d3d10.dll", "d3d10_1.dll", "d3d10core.dll", "d3d11.dll",
    "d3d12.dll", "d3d9.dll", "d3dcompiler_47.dll", "davclnt.dll", "dbgeng.dll", "dbghelp.dll",
    "dcomp.dll", "ddraw.dll", "devobj.dll", "dhcpcsvc.dll", "dhcpcsvc6.dll", "dinput.dll",
    "dinput8.dll", "dnsapi.dll", "dsound.dll", "dsrole.dll", "dwmapi.dll", "dwrite.dll", "dxgi.dll",
    "dxva2.dll", "esent.dll", "evr.dll", "fltlib.dll", "fwpuclnt.dll", "gdi32.dll", "gdi32full.dll",
    "gdiplus.dll", "glu32.dll", "hid.dll", "hlink.dll", "httpapi.dll", "icmp.dll", "imagehlp.dll",
    "imm32.dll", "iphlpapi.dll", "kernel32.dll", "kernelbase.dll", "ksuser.dll", "ktmw32.dll",
    "loadperf.dll", "logoncli.dll", "lz32.dll", "mapi32.dll", "mf.dll", "mfplat.dll", "mfplay.dll",
    "mfreadwrite.dll", "mgmtapi.dll", "mlang.dll", "mmdevapi.dll", "mpr.dll", "mprapi.dll",
    "msacm32.dll", "msasn1.dll", "mscms.dll", "mscoree.dll", "msctf.dll", "msdmo.dll", "msftedit.dll",
    "mshtml.dll", "msi.dll", "msimg32.dll", "mspatcha.dll", "msvcp_win.dll", "msvcrt.dll",
    "msvfw32.dll", "mswsock.dll", "msxml3.dll", "msxml6.dll", "ncrypt.dll", "netapi32.dll",
    "netutils.dll", "newdev.dll", "normaliz.dll", "nsi.dll", "ntdll.dll", "ntdsapi.dll",
    "odbc32.dll", "odbccp32.dll", "ole32.dll", "oleacc.dll", "oleaut32.dll", "oledlg.dll",
    "olepro32.dll", "opengl32.dll", "pdh.dll", "powrprof.dll", "profapi.dll", "propsys.dll",
    "psapi.dll", "quartz.dll", "rasapi32.dll", "rasdlg.dll", "resutils.dll", "riched20.dll",
    "riched32.dll", "rpcrt4.dll", "rstrtmgr.dll", "rtworkq.dll", "samcli.dll", "samlib.dll",
    "sapi.dll", "schannel.dll", "sechost.dll", "secur32.dll", "sensapi.dll", "setupapi.dll",
    "sfc.dll", "shcore.dll", "shdocvw.dll", "shell32.dll", "shfolder.dll", "shlwapi.dll",
    "slc.dll", "snmpapi.dll", "softpub.dll", "spoolss.dll", "srvcli.dll", "sspicli.dll",
    "sxs.dll", "t2embed.dll", "tapi32.dll", "taskschd.dll", "tbs.dll", "tdh.dll", "twain_32.dll",
    "ucrtbase.dll", "uiautomationcore.dll", "umpdc.dll", "urlmon.dll", "user32.dll", "userenv.dll",
    "usp10.dll", "uxtheme.dll", "version.dll", "virtdisk.dll", "vssapi.dll", "wbemuuid.dll",
    "webservices.dll", "websocket.dll", "wer.dll", "wevtapi.dll", "win32u.dll", "windowscodecs.dll",
    "winhttp.dll", "wininet.dll", "winmm.dll", "winscard.dll", "winspool.drv", "winsta.dll",
    "wintrust.dll", "winusb.dll", "wkscli.dll", "wlanapi.dll", "wldap32.dll", "wmi.dll",
    "wmvcore.dll", "wow64.dll", "ws2_32.dll", "wsdapi.dll", "wsnmp32.dll", "wsock32.dll",
    "wtsapi32.dll", "x3daudio1_7.dll", "xaudio2_8.dll", "xaudio2_9.dll", "xinput1_4.dll",
    "xinput9_1_0.dll", "xmllite.dll", "xpsprint.dll",
};

// API set names are matched by prefix because they form a large family that differs in what
// follows, such as api-ms-win-core-file-l1-1-0.dll. A prefix added here must be lower case, since
// it is compared with a folded name.
const char* const API_SET_PREFIXES[] = {"api-ms-win-", "ext-ms-"};

// Compares the characters; the default comparison of binary_search would order the pointers by
// address.
bool less_text(const char* a, const char* b) { return std::strcmp(a, b) < 0; }

}  // namespace

// Works on its own copy and changes ASCII letters alone, whatever the locale: KERNEL32.dll becomes
// kernel32.dll, and the bytes of other characters stay as they are.
std::string fold_dll_name(std::string name) {
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

// The table lookup compares the whole string, so name should be a bare file name with its
// extension: kernel32 without .dll, or kernel32.dll behind a directory, is not found.
bool is_windows_dll(const std::string& name) {
    const std::string lower = fold_dll_name(name);
    for (const char* prefix : API_SET_PREFIXES) {
        // compare takes at most the prefix's length from lower, so a name shorter than the prefix
        // simply compares unequal.
        if (lower.compare(0, std::strlen(prefix), prefix) == 0) return true;
    }
    // Passes a C string so that both sides of less_text have the same type; lower lives until the
    // search is done.
    return std::binary_search(std::begin(SYSTEM_DLLS), std::end(SYSTEM_DLLS), lower.c_str(), less_text);
}
