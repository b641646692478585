# Development defaults of the installation settings.
#
#   *** NOT FOR PRODUCTION ***
#
# These values let a development checkout, its tests and the demo run without an
# installation. A deployment supplies its own values in the registry key
# HKLM\SOFTWARE\Tessarin\ZMT300\Settings (on POSIX: the registry emulation file):
#   KeyString        string, 16 decimal digits
#   KdfConstants     binary, 128 bytes: the key-derivation constants of the selectors
#                    16, 32, 48, 64, 80, 96, 112 in that order, then the chaining block
#   DefaultPin1      string, 8 characters
#   DefaultPin2      string, 8 characters
#   MakerAccessCode  binary, 16 bytes
# A registry value that is present and well formed replaces the default below. Tokens
# formatted under one set of values need the same set later, in every module that shares
# them. A production build leaves this file out (or empties the list): a value then comes
# from the registry or not at all.
#
# Binary values are written as hexadecimal text.
set(SKF_DEV_SETTINGS_DEFS
  SKF_DEV_KEY_STRING="0725748550265105"
  SKF_DEV_KDF_CONSTANTS_HEX="75e6b32d41e6e794ddc929aab44167c1f23eedd7783019879023462845e39007d09622f2b2d438be322619bb0cd9740f9ea36326f6288ae7bb3bdc39c9bd28d5df3dfe2198a49a119073217bde2070cfb9d044e95c77920097b8a8e6f376f158ef06fe679252095172b3a7701d1ae761b3dc81252c68d5a48701c30b2df23428"
  SKF_DEV_DEFAULT_PIN1="12345678"
  SKF_DEV_DEFAULT_PIN2="88888888"
  SKF_DEV_MAKER_ACCESS_CODE_HEX="f60b97d8986ca20023e5602c356ed3bb"
)
