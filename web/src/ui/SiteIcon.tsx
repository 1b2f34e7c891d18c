// A website's tile: its letter on a colour pair, with the site's favicon fading in over it when the
// favicon service has one.
import { useState } from "react";
import { faviconUrl } from "../bridge/settings";

const KNOWN: Readonly<Record<string, [bg: string, fg: string]>> = {
  "instagram.com": ["#f6e3ec", "#c15b8a"],
  "youtube.com": ["#fbe1dd", "#c8544a"],
  "netflix.com": ["#f6dad6", "#c8483c"],
  "open.spotify.com": ["#dcefdc", "#3f9d6a"],
  "facebook.com": ["#dce8f3", "#4f7cc0"],
  "reddit.com": ["#f9e0c9", "#d1701f"],
  "snapchat.com": ["#fdf6cf", "#a89a3f"],
};

const PAIRS: ReadonlyArray<[string, string]> = [
  ["#dce8f3", "#5a7db8"],
  ["#ddefdc", "#54a078"],
  ["#e6e0f0", "#7d6aa0"],
  ["#f9e6cf", "#c08a4e"],
  ["#f4d9d5", "#b06a66"],
  ["#dbecec", "#4f9a9a"],
  ["#e6ddcb", "#6f6455"],
];

// The host a site entry names, or null when it is not a host of two or more labels.
export function siteIconDomain(entry: string): string | null {
  const host = entry
    .trim()
    .toLowerCase()
    .replace(/^[a-z][a-z0-9+.-]*:\/\//, "")
    .replace(/^www\./, "")
    .split(/[/?#]/)[0];
  const labels = host.split(".");
  return labels.length >= 2 && labels.every((l) => /^[a-z0-9-]+$/.test(l)) ? host : null;
}

export function siteTileColors(entry: string): [bg: string, fg: string] {
  const host = siteIconDomain(entry);
  if (host && KNOWN[host]) return KNOWN[host];
  let h = 0;
  for (let i = 0; i < entry.length; i++) h = (Math.imul(h, 31) + entry.charCodeAt(i)) >>> 0;
  return PAIRS[h % PAIRS.length];
}

interface SiteIconProps {
  domain: string;
  label?: string;
  size?: number;
  fontSize?: number;
}

// A new domain starts a new tile: the favicon state of the old one does not carry over.
export function SiteIcon(props: SiteIconProps) {
  return <SiteTile key={props.domain} {...props} />;
}

function SiteTile({ domain, label, size = 30, fontSize }: SiteIconProps) {
  const host = siteIconDomain(domain);
  const [loaded, setLoaded] = useState(false);
  const [failed, setFailed] = useState(false);
  const [bg, fg] = siteTileColors(domain);
  const letter = label ?? (host ? host.charAt(0).toUpperCase() : "?");
  return (
    <span
      className="relative inline-flex shrink-0 items-center justify-center overflow-hidden rounded-full font-bold"
      style={{ width: size, height: size, background: loaded ? "#fff" : bg, color: fg, fontSize: fontSize ?? Math.round(size * 0.42) }}
      aria-hidden="true"
    >
      <span style={{ opacity: loaded ? 0 : 1 }}>{letter}</span>
      {host && !failed && (
        <img
          src={faviconUrl(host)}
          alt=""
          className="absolute inset-0 m-auto h-[70%] w-[70%] object-contain"
          style={{ opacity: loaded ? 1 : 0, transition: "opacity 0.18s" }}
          onLoad={() => setLoaded(true)}
          onError={() => setFailed(true)}
        />
      )}
    </span>
  );
}
