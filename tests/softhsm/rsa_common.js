// Shared by the SoftHSM2 RSA pages and prepare_rsa.js: the data they sign and encrypt, the
// marker of the key pair (longer than 32 bytes), and the line that has the stock tool check
// a message (run_page.sh).
"use strict";

const DATA = "hello";
const DATA_HEX = "68656C6C6F";
const MARKER = "the RSA key pair of the SoftHSM2 pages, marked at length";
const stockCheck = (kind, message, bytes) => print(`stock: ${kind} ${message.replace(/\s/g, "")} ${bytes}`);
