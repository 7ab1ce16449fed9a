// The script module of the page.
import './style.css';
import logoUrl from './assets/logo.webp';
import { start } from './startup';

start({ logoUrl });
