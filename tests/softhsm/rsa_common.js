// Shared by the SoftHSM2 RSA pages: the data they sign and encrypt, and the line that has
// the stock tool check a message (run_page.sh).
"use strict";

const DATA = "hello";
const DATA_HEX = "68656C6C6F";
const stockCheck = (kind, message, bytes) => print(`stock: ${kind} ${message.replace(/\s/g, "")} ${bytes}`);
